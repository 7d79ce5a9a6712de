import { describe, expect, it } from 'vitest';
import { ApiError } from '../api/client';
import type { SettingsAnswer } from '../api/types';
import {
  PROVIDER_CHOICES,
  applySettingsAnswer,
  defaultEngineSettings,
  providerLit,
  saveBody,
  saveOutcome
} from './providers';

const LOCAL = PROVIDER_CHOICES[0];

describe('reading GET /settings', () => {
  it('takes provider, address and model, and each listed availability', () => {
    const next = applySettingsAnswer(defaultEngineSettings(), {
      provider: 'anthropic',
      model: 'claude-x',
      local_base_url: 'http://127.0.0.1:1234/v1',
      local_model: 'llama3:8b',
      providers: [
        { name: 'anthropic', available: false },
        { name: 'local', available: true }
      ]
    });
    expect(next).toEqual({
      provider: 'anthropic',
      baseUrl: 'http://127.0.0.1:1234/v1',
      model: 'llama3:8b',
      available: { anthropic: false, local: true }
    });
  });

  it('keeps each field that the answer lacks or sends malformed', () => {
    const before = defaultEngineSettings();
    const next = applySettingsAnswer(before, { provider: 7 as unknown as string, providers: [null, { name: 3 }, { name: 'groq', available: 'yes' }] as never });
    expect(next).toEqual({ ...before, available: { groq: false } });
  });

  it('starts at the local engine on this computer', () => {
    expect(defaultEngineSettings()).toEqual({ provider: 'local', baseUrl: 'http://127.0.0.1:11434/v1', model: 'qwen2.5:7b', available: {} });
  });
});

describe('the card', () => {
  it.each([
    ['local', {}, true],
    ['openai', { openai: true }, true],
    ['openai', { openai: false }, false],
    ['groq', {}, false]
  ])('%s with %j is lit: %s', (id, available, lit) => {
    expect(providerLit(id, available)).toBe(lit);
  });

  it('saves the choice with its default model and, for the local engine, the two fields', () => {
    expect(saveBody(LOCAL, 'http://127.0.0.1:9999/v1', 'llama3:8b')).toEqual({
      provider: 'local',
      model: 'qwen2.5:7b',
      local_base_url: 'http://127.0.0.1:9999/v1',
      local_model: 'llama3:8b'
    });
    expect(saveBody({ ...LOCAL, id: 'openai', defaultModel: 'gpt-x' }, 'x', 'y')).toEqual({ provider: 'openai', model: 'gpt-x' });
  });
});

describe('the save message', () => {
  it.each([
    [async () => ({ providers: [{ name: 'local', available: true }] }), { ok: true, available: { local: true }, message: '✓ provider switched' }],
    [async () => ({}), { ok: true, available: {}, message: '✓ provider switched' }],
    [
      async () => Promise.reject(new ApiError(400, "Unsupported provider 'other'. Choose: anthropic, gemini, groq, local, openai")),
      { ok: false, message: "error: Unsupported provider 'other'. Choose: anthropic, gemini, groq, local, openai" }
    ],
    [
      async () => Promise.reject(new ApiError(500, 'The request failed (the service answered HTTP 500).')),
      { ok: false, message: 'error: The request failed (the service answered HTTP 500).' }
    ]
  ] as [() => Promise<SettingsAnswer>, unknown][])('%#', async (answer, want) => {
    expect(await saveOutcome(answer())).toEqual(want);
  });
});

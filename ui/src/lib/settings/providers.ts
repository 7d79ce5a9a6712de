// The settings screen's engine choice: the one provider it offers, reading GET /settings and the
// save through POST /settings.

import { messageOf } from '../api/client';
import type { ProviderEntry, SettingsAnswer, SettingsUpdate } from '../api/types';

export interface ProviderChoice {
  id: string;
  label: string;
  hint: string;
  defaultModel: string;
}

export const DEFAULT_LOCAL_MODEL = 'qwen2.5:7b';
/** The backend's own default for `local_base_url`: the local model server on this computer. */
export const DEFAULT_LOCAL_BASE_URL = 'http://127.0.0.1:11434/v1';

export const PROVIDER_CHOICES: readonly ProviderChoice[] = [
  {
    id: 'local',
    label: 'Local AI Engine',
    hint: 'Ollama · LM Studio · any OpenAI-compatible endpoint — runs on your machine',
    defaultModel: DEFAULT_LOCAL_MODEL
  }
];

export interface EngineSettings {
  provider: string;
  baseUrl: string;
  model: string;
  /** Availability by provider name, as the backend last listed it. */
  available: Record<string, boolean>;
}

export function defaultEngineSettings(): EngineSettings {
  return { provider: 'local', baseUrl: DEFAULT_LOCAL_BASE_URL, model: DEFAULT_LOCAL_MODEL, available: {} };
}

/** Availability by name from a provider list; malformed entries are left out. */
export function availabilityOf(list: unknown): Record<string, boolean> {
  const out: Record<string, boolean> = {};
  if (!Array.isArray(list)) return out;
  for (const entry of list as Partial<ProviderEntry>[]) {
    if (entry && typeof entry.name === 'string') out[entry.name] = entry.available === true;
  }
  return out;
}

/** The settings after a GET /settings answer: each field kept as it is when the answer lacks it. */
export function applySettingsAnswer(current: EngineSettings, answer: SettingsAnswer): EngineSettings {
  const text = (v: unknown, fallback: string) => (typeof v === 'string' ? v : fallback);
  return {
    provider: text(answer.provider, current.provider),
    baseUrl: text(answer.local_base_url, current.baseUrl),
    model: text(answer.local_model, current.model),
    available: { ...current.available, ...availabilityOf(answer.providers) }
  };
}

/** A provider's dot is lit when it is the local engine (always there) or listed as available. */
export function providerLit(id: string, available: Record<string, boolean>): boolean {
  return id === 'local' || available[id] === true;
}

/** The body of the save for a card. */
export function saveBody(choice: ProviderChoice, baseUrl: string, model: string): SettingsUpdate {
  const body: SettingsUpdate = { provider: choice.id, model: choice.defaultModel };
  if (choice.id === 'local') {
    body.local_base_url = baseUrl;
    body.local_model = model;
  }
  return body;
}

export type SaveOutcome =
  | { ok: true; available: Record<string, boolean>; message: string }
  | { ok: false; message: string };

export const SWITCHED_MESSAGE = '✓ provider switched';

/** What the screen shows of a save: the switch with the providers' availability, or the failure. */
export async function saveOutcome(answer: Promise<SettingsAnswer>): Promise<SaveOutcome> {
  try {
    return { ok: true, available: availabilityOf((await answer)?.providers), message: SWITCHED_MESSAGE };
  } catch (e) {
    return { ok: false, message: `error: ${messageOf(e)}` };
  }
}

import { describe, expect, it } from 'vitest';
import { get } from 'svelte/store';
import { refreshSummary, session } from './session';
import type { Summary } from '../api/types';

const SUMMARY: Summary = { genome: null, variant_count: 12, by_chrom: { '1': 12 }, provider: 'local', model: 'm' };

describe('session summary store', () => {
  it('keeps the last answer when a refresh fails, and is loaded either way', async () => {
    expect(get(session).loaded).toBe(false);
    await refreshSummary(async () => Promise.reject(new Error('503 Service Unavailable: ')));
    expect(get(session)).toMatchObject({ summary: null, loaded: true, authenticated: true });
    await refreshSummary(async () => SUMMARY);
    expect(get(session).summary).toEqual(SUMMARY);
    await refreshSummary(async () => Promise.reject(new Error('Failed to fetch')));
    expect(get(session).summary).toEqual(SUMMARY);
  });

  it('shares one request between callers that ask at the same time', async () => {
    let calls = 0;
    const fetchSummary = async () => {
      calls++;
      return SUMMARY;
    };
    await Promise.all([refreshSummary(fetchSummary), refreshSummary(fetchSummary)]);
    expect(calls).toBe(1);
  });
});

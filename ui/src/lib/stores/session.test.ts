import { describe, expect, it } from 'vitest';
import { get } from 'svelte/store';
import { refreshSummary, reloadSummary, session } from './session';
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

describe('a summary reload after a change', () => {
  it('sends its own request instead of joining one already on its way, and its answer wins', async () => {
    const before: Summary = { ...SUMMARY, variant_count: 0, by_chrom: {} };
    const after: Summary = { ...SUMMARY, variant_count: 99 };
    let answerOld!: (s: Summary) => void;
    const stale = refreshSummary(() => new Promise<Summary>((r) => (answerOld = r)));
    let calls = 0;
    const fresh = reloadSummary(async () => {
      calls++;
      return after;
    });
    expect(fresh).not.toBe(stale);
    await fresh;
    expect(calls).toBe(1);
    expect(get(session).summary).toEqual(after);
    // the request sent before the change answers late: its older state is dropped
    answerOld(before);
    await stale;
    expect(get(session).summary).toEqual(after);
  });

  it('later refreshes join the reload', async () => {
    let calls = 0;
    const fetchSummary = async () => {
      calls++;
      return SUMMARY;
    };
    await Promise.all([reloadSummary(fetchSummary), refreshSummary(fetchSummary)]);
    expect(calls).toBe(1);
  });
});

import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { session } from './session';
import { genesUpdating, onGenesChanged, onSnpediaChanged, snpediaProgress, watchGeneWork } from './geneWork';
import type { Summary } from '../api/types';

function summary(updating: boolean, generation: number): Summary {
  return {
    genome: null,
    variant_count: 5,
    by_chrom: {},
    annotation: { refgene_loaded: !updating, updating, generation }
  };
}

function show(s: Summary | null) {
  session.update((state) => ({ ...state, summary: s, loaded: true }));
}

describe('gene work', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    show(null);
  });
  afterEach(() => vi.useRealTimers());

  it('asks for the summary again while the work is under way, and stops when it ends', async () => {
    const answers = [summary(true, 0), summary(false, 1)];
    let calls = 0;
    const stop = watchGeneWork(async () => {
      calls++;
      show(answers.shift() ?? summary(false, 1));
    }, 100);
    await vi.advanceTimersByTimeAsync(500);
    expect(calls).toBe(0); // nothing under way: no requests

    show(summary(true, 0));
    expect(get(genesUpdating)).toBe(true);
    await vi.advanceTimersByTimeAsync(100);
    expect(calls).toBe(1); // still under way after the first look
    await vi.advanceTimersByTimeAsync(100);
    expect(calls).toBe(2);
    expect(get(genesUpdating)).toBe(false);
    await vi.advanceTimersByTimeAsync(1000);
    expect(calls).toBe(2);
    stop();
  });

  it('keeps looking after a failed request, and a stopped watch sends nothing', async () => {
    let calls = 0;
    const stop = watchGeneWork(async () => {
      calls++;
      throw new Error('Failed to fetch');
    }, 100);
    show(summary(true, 0));
    await vi.advanceTimersByTimeAsync(250);
    expect(calls).toBe(2);
    stop();
    await vi.advanceTimersByTimeAsync(1000);
    expect(calls).toBe(2);
  });

  it('reloads a screen when the genes changed after it opened, not for what it opened with', () => {
    let reloads = 0;
    show(summary(false, 3));
    const stop = onGenesChanged(() => reloads++);
    expect(reloads).toBe(0);
    show(summary(true, 3));
    show(summary(false, 4));
    expect(reloads).toBe(1);
    show(null); // a failed or locked summary says nothing about the genes
    show(summary(false, 4));
    expect(reloads).toBe(1);
    stop();
    show(summary(false, 5));
    expect(reloads).toBe(1);
  });

  it('follows the SNPedia fetch after an import too: polled while it runs, the lists reloaded when it ends', async () => {
    const fetching = (updating: boolean, done: number, generation: number): Summary => ({
      ...summary(false, 1),
      snpedia: { updating, done, total: 58, generation }
    });
    show(fetching(false, 0, 0));
    let reloads = 0;
    const stopReload = onSnpediaChanged(() => reloads++);
    const answers = [fetching(true, 50, 0), fetching(false, 58, 1)];
    let calls = 0;
    const stop = watchGeneWork(async () => {
      calls++;
      show(answers.shift() ?? fetching(false, 58, 1));
    }, 100);
    show(fetching(true, 0, 0));
    expect(get(snpediaProgress)).toEqual({ done: 0, total: 58 });
    await vi.advanceTimersByTimeAsync(100);
    expect(get(snpediaProgress)).toEqual({ done: 50, total: 58 });
    expect(reloads).toBe(0);
    await vi.advanceTimersByTimeAsync(100);
    expect(get(snpediaProgress)).toBeNull();
    expect(reloads).toBe(1);
    await vi.advanceTimersByTimeAsync(1000);
    expect(calls).toBe(2);
    stop();
    stopReload();
  });

  it('a screen opened before the first summary takes that summary as its start', () => {
    let reloads = 0;
    const stop = onGenesChanged(() => reloads++);
    show(summary(false, 2));
    expect(reloads).toBe(0);
    show(summary(false, 3));
    expect(reloads).toBe(1);
    stop();
  });
});

// The backend's background work as the screens see it: the gene work (the gene table fetched, the
// stored genes rewritten) and the SNPedia pages of the tag catalogue fetched after an import.
// While either is under way the summary is asked for again every few seconds; when one of them
// has changed what the screens show (its generation grew), the screens that show it load again.

import { derived, type Readable } from 'svelte/store';
import { reloadSummary, session } from './session';

export const GENE_WORK_POLL_MS = 2000;

/** True while the backend fetches the gene table or rewrites the stored genes. */
export const genesUpdating: Readable<boolean> = derived(session, (s) => s.summary?.annotation?.updating === true);

/** Grows each time the stored genes changed; null until there is a summary that says. */
export const genesGeneration: Readable<number | null> = derived(
  session,
  (s) => s.summary?.annotation?.generation ?? null
);

/** The catalogue's SNPedia pages fetched so far of those to fetch, while the fetch runs; else null. */
export const snpediaProgress: Readable<{ done: number; total: number } | null> = derived(session, (s) => {
  const work = s.summary?.snpedia;
  return work?.updating ? { done: work.done, total: work.total } : null;
});

/** Grows each time a background SNPedia fetch finished; null until there is a summary that says. */
export const snpediaGeneration: Readable<number | null> = derived(
  session,
  (s) => s.summary?.snpedia?.generation ?? null
);

const workUnderWay: Readable<boolean> = derived(
  [genesUpdating, snpediaProgress],
  ([genes, snpedia]) => genes || snpedia !== null
);

/**
 * Asks for the summary again while background work is under way, one request at a time. Returns
 * the function that stops it (the frame calls it when it goes).
 */
export function watchGeneWork(
  reload: () => Promise<void> = () => reloadSummary(),
  pollMs = GENE_WORK_POLL_MS
): () => void {
  let updating = false;
  let stopped = false;
  let timer: ReturnType<typeof setTimeout> | null = null;
  const schedule = () => {
    if (timer || stopped || !updating) return;
    timer = setTimeout(async () => {
      try {
        await reload();
      } catch {
        // The next look tries again.
      } finally {
        timer = null;
        schedule();
      }
    }, pollMs);
  };
  const unsubscribe = workUnderWay.subscribe((u) => {
    updating = u;
    schedule();
  });
  return () => {
    stopped = true;
    if (timer) clearTimeout(timer);
    unsubscribe();
  };
}

/** Calls `reload` each time `generation` grows after the call, not for the value it starts with. */
function onGrowth(generation: Readable<number | null>, reload: () => void): () => void {
  let seen: number | null = null;
  return generation.subscribe((value) => {
    if (value === null) return;
    const before = seen;
    seen = value;
    if (before !== null && value > before) reload();
  });
}

/**
 * Calls `reload` each time the stored genes change after the screen was opened, not for the state
 * it opened with. Returns the function that stops it, for `onMount`.
 */
export function onGenesChanged(reload: () => void): () => void {
  return onGrowth(genesGeneration, reload);
}

/** The same for the SNPedia pages fetched in the background (the magnitudes and highlights). */
export function onSnpediaChanged(reload: () => void): () => void {
  return onGrowth(snpediaGeneration, reload);
}

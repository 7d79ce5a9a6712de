// The backend's gene work as the screens see it: while the gene table is fetched or the stored
// genes are rewritten, the summary is asked for again every few seconds; when the work has changed
// the stored genes (its generation grew), the screens that show genes load them again.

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

/**
 * Asks for the summary again while gene work is under way, one request at a time. Returns the
 * function that stops it (the frame calls it when it goes).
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
  const unsubscribe = genesUpdating.subscribe((u) => {
    updating = u;
    schedule();
  });
  return () => {
    stopped = true;
    if (timer) clearTimeout(timer);
    unsubscribe();
  };
}

/**
 * Calls `reload` each time the stored genes change after the screen was opened, not for the state
 * it opened with. Returns the function that stops it, for `onMount`.
 */
export function onGenesChanged(reload: () => void): () => void {
  let seen: number | null = null;
  return genesGeneration.subscribe((generation) => {
    if (generation === null) return;
    const before = seen;
    seen = generation;
    if (before !== null && generation > before) reload();
  });
}

// The session summary: the last GET /summary answer, whether the first refresh has finished, and
// the hosted sign-in session. The user always counts as authenticated; no screen waits on sign-in.

import { get, writable } from 'svelte/store';
import { api } from '../api/client';
import type { Summary } from '../api/types';
import { identity, type HostedSession } from '../identity';

export interface SessionState {
  summary: Summary | null;
  loaded: boolean;
  hostedSession: HostedSession | null;
  authenticated: true;
}

export const session = writable<SessionState>({
  summary: null,
  loaded: false,
  hostedSession: identity.session(),
  authenticated: true
});

identity.onSessionChange((hostedSession) => {
  const before = get(session).hostedSession;
  session.update((s) => ({ ...s, hostedSession }));
  // Someone signed in (or someone else did): the backend may answer them otherwise. A renewed
  // token of the same user changes nothing.
  if (hostedSession && (!before || before.user?.id !== hostedSession.user?.id)) void refreshSummary();
});

let inFlight: Promise<void> | null = null;
let latest = 0;

function start(fetchSummary: () => Promise<Summary>): Promise<void> {
  const mine = ++latest;
  let run: Promise<void> | null = null;
  run = (async () => {
    try {
      await null; // settle below only after `run` is known, even if the fetch throws at once
      const summary = await fetchSummary();
      // An older request that answers after a newer one was started carries an older state.
      if (mine === latest) session.update((s) => ({ ...s, summary, loaded: true }));
    } catch {
      if (mine === latest) session.update((s) => ({ ...s, loaded: true }));
    } finally {
      if (inFlight === run) inFlight = null;
    }
  })();
  inFlight = run;
  return run;
}

/**
 * Asks for /summary, or joins the request already on its way; keeps the old answer on failure;
 * always marks the store loaded.
 */
export function refreshSummary(fetchSummary: () => Promise<Summary> = api.summary): Promise<void> {
  return inFlight ?? start(fetchSummary);
}

/**
 * Asks for /summary after a change (an import, an unlock, a deletion): always a new request, since
 * one already on its way may have been answered before the change. Its answer wins over the older
 * one's, whichever arrives last; later `refreshSummary` calls join it.
 */
export function reloadSummary(fetchSummary: () => Promise<Summary> = api.summary): Promise<void> {
  return start(fetchSummary);
}

export function summaryLoaded(): boolean {
  return get(session).loaded;
}

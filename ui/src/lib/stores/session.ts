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

/** Asks for /summary; keeps the old answer on failure; always marks the store loaded. */
export function refreshSummary(fetchSummary: () => Promise<Summary> = api.summary): Promise<void> {
  if (inFlight) return inFlight;
  inFlight = (async () => {
    try {
      const summary = await fetchSummary();
      session.update((s) => ({ ...s, summary, loaded: true }));
    } catch {
      session.update((s) => ({ ...s, loaded: true }));
    } finally {
      inFlight = null;
    }
  })();
  return inFlight;
}

export function summaryLoaded(): boolean {
  return get(session).loaded;
}

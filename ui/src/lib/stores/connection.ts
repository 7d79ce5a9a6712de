// Whether the backend can be reached: "resolving" while its address is looked up (inside the
// shell, while the sidecar's port is awaited), "ready" once it is known, "unreachable" when the
// look-up failed (`error` says why). The frame registers its start-up; `retryConnection` drops the
// failed look-up and runs that start-up again.

import { writable } from 'svelte/store';
import { backend, type BackendAddress } from '../api/backend';
import { messageOf } from '../api/client';

export type ConnectionState = 'resolving' | 'ready' | 'unreachable';

export const connection = writable<{ state: ConnectionState; error: string }>({ state: 'resolving', error: '' });

/** Waits for the backend address; true when it is known. */
export async function connect(address: BackendAddress = backend): Promise<boolean> {
  connection.set({ state: 'resolving', error: '' });
  try {
    await address.resolve();
    connection.set({ state: 'ready', error: '' });
    return true;
  } catch (e) {
    connection.set({ state: 'unreachable', error: messageOf(e) });
    return false;
  }
}

let startUp: (() => Promise<unknown>) | null = null;

/** The frame's start-up, run again by a retry (it begins with `connect`). */
export function setStartUp(run: () => Promise<unknown>): void {
  startUp = run;
}

/** Starts a new address look-up and, through it, the frame's start-up. */
export async function retryConnection(address: BackendAddress = backend): Promise<void> {
  void address.reset().catch(() => undefined); // `connect` reports the outcome
  if (startUp) await startUp();
  else await connect(address);
}

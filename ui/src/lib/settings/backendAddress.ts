// The advanced section's backend address: the machine that the web app on another device talks to.
// Stored for the next page load; inside the desktop shell the frame removes it again at start-up.

import { BACKEND_URL_KEY, normaliseBackendUrl } from '../api/backend';

export const SAVED_MESSAGE = 'saved — reload to apply';
export const CLEARED_MESSAGE = 'cleared — using default';
/** How long the message after a save stays. */
export const MESSAGE_MS = 3000;

/**
 * Stores the address typed (trimmed, without a trailing "/"), or removes the stored one when
 * nothing is left; returns the message to show.
 */
export function saveBackendAddress(storage: Pick<Storage, 'setItem' | 'removeItem'>, typed: string): string {
  const value = normaliseBackendUrl(typed);
  if (value) {
    storage.setItem(BACKEND_URL_KEY, value);
    return SAVED_MESSAGE;
  }
  storage.removeItem(BACKEND_URL_KEY);
  return CLEARED_MESSAGE;
}

// Sends the user to the unlock screen while the backend's store is locked. Runs when the page has
// loaded and after every client-side navigation.

import { api, readLockStatus, type Client } from './api/client';

export const LOCK_EXEMPT_PREFIXES = [
  '/login',
  '/onboarding',
  '/intron',
  '/terms',
  '/privacy',
  '/demo',
  '/news',
  '/android'
] as const;

/** True for the screens the guard leaves alone, and while a hosted sign-in redirect is in progress. */
export function lockGuardExempt(pathname: string, hash: string): boolean {
  if (hash.includes('access_token')) return true;
  return LOCK_EXEMPT_PREFIXES.some((prefix) => pathname.startsWith(prefix));
}

export interface LockGuardDeps {
  /** The raw answer of GET /auth/lock-status (the client's `lockStatus`). */
  lockStatus: Client['lockStatus'];
  goto: (path: string) => unknown;
}

/** Returns true when it sent the user to "/onboarding". Failures let the screen through. */
export async function runLockGuard(
  location: { pathname: string; hash: string },
  deps: LockGuardDeps = { lockStatus: () => api.lockStatus(), goto: () => undefined }
): Promise<boolean> {
  if (lockGuardExempt(location.pathname, location.hash)) return false;
  // unreachable, refused or malformed: the screen goes on
  const status = await readLockStatus(deps);
  if (status?.locked !== true) return false;
  await deps.goto('/onboarding');
  return true;
}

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
  /** GET /auth/lock-status (the client's `lockStatus`). */
  lockStatus: Client['lockStatus'];
  goto: (path: string) => unknown;
}

/**
 * Where the unlock screen sends the user once unlocked: the screen they asked for (`next`, a path of
 * this app only), or the start screen.
 */
export function afterUnlock(next: string | null): string {
  if (!next || !next.startsWith('/') || next.startsWith('//') || next.startsWith('/\\')) return '/';
  if (lockGuardExempt(next, '') || next === '/') return '/';
  return next;
}

/** The unlock screen's address, remembering the screen that was asked for. */
export function unlockAddress(pathname: string, search = ''): string {
  if (pathname === '/' || pathname === '') return '/onboarding';
  return `/onboarding?next=${encodeURIComponent(pathname + search)}`;
}

/**
 * Returns true when it sent the user to the unlock screen (which brings them back afterwards).
 * Failures let the screen through.
 */
export async function runLockGuard(
  location: { pathname: string; hash: string; search?: string },
  deps: LockGuardDeps = { lockStatus: () => api.lockStatus(), goto: () => undefined }
): Promise<boolean> {
  if (lockGuardExempt(location.pathname, location.hash)) return false;
  // unreachable, refused or malformed: the screen goes on
  const status = await readLockStatus(deps);
  if (status?.locked !== true) return false;
  await deps.goto(unlockAddress(location.pathname, location.search));
  return true;
}

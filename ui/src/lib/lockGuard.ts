// Sends the user to the unlock screen while the backend's store is locked. Runs when the page has
// loaded and after every client-side navigation.

import { backend } from './api/backend';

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
  resolve: () => Promise<string>;
  fetch: typeof fetch;
  goto: (path: string) => unknown;
}

/** Returns true when it sent the user to "/onboarding". Failures let the screen through. */
export async function runLockGuard(
  location: { pathname: string; hash: string },
  deps: LockGuardDeps = {
    resolve: () => backend.resolve(),
    fetch: (...args) => fetch(...args),
    goto: () => undefined
  }
): Promise<boolean> {
  if (lockGuardExempt(location.pathname, location.hash)) return false;
  try {
    const base = await deps.resolve();
    const response = await deps.fetch(`${base}/auth/lock-status`);
    if (!response.ok) return false;
    const status: unknown = await response.json();
    if (status && typeof status === 'object' && (status as { locked?: unknown }).locked === true) {
      await deps.goto('/onboarding');
      return true;
    }
  } catch {
    // unreachable or malformed: the screen goes on
  }
  return false;
}

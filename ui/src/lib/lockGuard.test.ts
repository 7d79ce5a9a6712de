import { describe, expect, it, vi } from 'vitest';
import { ApiError } from './api/client';
import type { LockStatus } from './api/types';
import { afterUnlock, lockGuardExempt, runLockGuard, unlockAddress } from './lockGuard';

describe('lock guard', () => {
  it.each([
    ['/onboarding', '', true],
    ['/login', '', true],
    ['/terms', '', true],
    ['/privacy', '', true],
    ['/intron', '', true],
    ['/demo', '', true],
    ['/news/2026', '', true],
    ['/android', '', true],
    ['/dashboard', '', false],
    ['/', '', false],
    ['/genes/APOE', '', false],
    ['/dashboard', '#access_token=abc&type=bearer', true]
  ])('%s%s exempt: %s', (path, hash, want) => {
    expect(lockGuardExempt(path, hash)).toBe(want);
  });

  const deps = (answer: () => Promise<LockStatus>) => ({ lockStatus: vi.fn(answer), goto: vi.fn() });

  it('sends a locked store to the unlock screen', async () => {
    const d = deps(async () => ({ locked: true, encryption_enabled: true, dev_mode: false }));
    expect(await runLockGuard({ pathname: '/dashboard', hash: '' }, d)).toBe(true);
    expect(d.lockStatus).toHaveBeenCalledOnce();
    expect(d.goto).toHaveBeenCalledWith('/onboarding?next=%2Fdashboard');
  });

  it.each([
    ['unlocked', async () => ({ locked: false }) as LockStatus],
    ['a refusal', async () => Promise.reject(new ApiError(500, 'The request failed (the service answered HTTP 500).'))],
    ['a body that is not an object', async () => null as unknown as LockStatus],
    ['no answer', async () => Promise.reject(new ApiError(0, 'The KESTO service did not answer.'))]
  ])('lets the screen through on %s', async (_, answer) => {
    const d = deps(answer);
    expect(await runLockGuard({ pathname: '/dashboard', hash: '' }, d)).toBe(false);
    expect(d.goto).not.toHaveBeenCalled();
  });

  it('asks nothing on an exempt screen', async () => {
    const d = deps(async () => ({ locked: true }) as LockStatus);
    await runLockGuard({ pathname: '/terms', hash: '' }, d);
    expect(d.lockStatus).not.toHaveBeenCalled();
  });
});

describe('back to the asked-for screen after unlocking', () => {
  it.each([
    ['/genes/APOE', '', '/onboarding?next=%2Fgenes%2FAPOE'],
    ['/variants', '?q=1', '/onboarding?next=%2Fvariants%3Fq%3D1'],
    ['/', '', '/onboarding']
  ])('%s%s locked goes to %s', (pathname, search, address) => {
    expect(unlockAddress(pathname, search)).toBe(address);
  });

  it.each([
    ['/genes/APOE', '/genes/APOE'],
    ['/dashboard?x=1', '/dashboard?x=1'],
    [null, '/'],
    ['', '/'],
    ['https://elsewhere.example/', '/'],
    ['//elsewhere.example/', '/'],
    ['/\\elsewhere.example/', '/'],
    ['/onboarding', '/'],
    ['/login', '/']
  ])('next %j leads to %j', (next, to) => {
    expect(afterUnlock(next)).toBe(to);
  });
});

import { describe, expect, it, vi } from 'vitest';
import { lockGuardExempt, runLockGuard } from './lockGuard';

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

  const deps = (answer: () => Promise<Response>) => ({ lockStatus: vi.fn(answer), goto: vi.fn() });

  it('sends a locked store to the unlock screen', async () => {
    const d = deps(async () => Response.json({ locked: true, encryption_enabled: true, dev_mode: false }));
    expect(await runLockGuard({ pathname: '/dashboard', hash: '' }, d)).toBe(true);
    expect(d.lockStatus).toHaveBeenCalledOnce();
    expect(d.goto).toHaveBeenCalledWith('/onboarding');
  });

  it.each([
    ['unlocked', async () => Response.json({ locked: false })],
    ['a refusal', async () => Response.json({ locked: true }, { status: 500 })],
    ['a body that is not JSON', async () => new Response('<html>')],
    ['a network failure', async () => Promise.reject(new TypeError('Failed to fetch'))]
  ])('lets the screen through on %s', async (_, answer) => {
    const d = deps(answer);
    expect(await runLockGuard({ pathname: '/dashboard', hash: '' }, d)).toBe(false);
    expect(d.goto).not.toHaveBeenCalled();
  });

  it('asks nothing on an exempt screen', async () => {
    const d = deps(async () => Response.json({ locked: true }));
    await runLockGuard({ pathname: '/terms', hash: '' }, d);
    expect(d.lockStatus).not.toHaveBeenCalled();
  });
});

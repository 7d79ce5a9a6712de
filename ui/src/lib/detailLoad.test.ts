import { describe, expect, it } from 'vitest';
import { DetailLoad } from './detailLoad.svelte';
import { ApiError } from './api/client';

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => ((resolve = res), (reject = rej)));
  return { promise, resolve, reject };
}

describe('detail load', () => {
  it('keeps the answer for the latest key when an earlier one arrives late', async () => {
    const pending = { a: deferred<string>(), b: deferred<string>() };
    const load = new DetailLoad<string>((key) => pending[key as 'a' | 'b'].promise);
    const first = load.run('a');
    const second = load.run('b');
    pending.b.resolve('answer for b');
    await second;
    pending.a.resolve('answer for a');
    await first;
    expect(load.state).toBe('loaded');
    expect(load.detail).toBe('answer for b');
  });

  it('a failure shows its message; a late failure of an earlier key does not', async () => {
    const pending = { a: deferred<string>(), b: deferred<string>() };
    const load = new DetailLoad<string>((key) => pending[key as 'a' | 'b'].promise);
    const first = load.run('a');
    const second = load.run('b');
    pending.b.reject(new Error('404 Not Found: {}'));
    await second;
    expect(load.state).toBe('failed');
    expect(load.error).toBe('404 Not Found: {}');
    pending.a.reject(new Error('500 Internal Server Error: boom'));
    await first;
    expect(load.error).toBe('404 Not Found: {}');
    expect(load.detail).toBeNull();
  });

  it('tells "not there" from the status, whatever the text says', async () => {
    const cases: [unknown, boolean][] = [
      [new ApiError(404, "rs1 not in user's genome"), true],
      [new ApiError(500, 'record not found'), false],
      [new TypeError('Failed to fetch'), false]
    ];
    for (const [failure, missing] of cases) {
      const load = new DetailLoad<string>(() => Promise.reject(failure));
      await load.run('rs1');
      expect(load.state).toBe('failed');
      expect(load.notFound).toBe(missing);
    }
  });

  it('a list without a key: nothing to show until it has loaded, and a new run forgets the old failure', async () => {
    let answer: Promise<string[]> = Promise.reject(new ApiError(503, 'The request failed (the service answered HTTP 503).'));
    const load = new DetailLoad<string[], void>(() => answer);
    expect(load.state).toBe('loading');
    expect(load.detail).toBeNull();
    await load.run();
    expect([load.state, load.status, load.detail]).toEqual(['failed', 503, null]);
    const later = deferred<string[]>();
    answer = later.promise;
    const second = load.run();
    expect([load.state, load.status, load.error]).toEqual(['loading', 0, '']);
    later.resolve(['a', 'b']);
    await second;
    expect(load.detail).toEqual(['a', 'b']);
  });
});

import { describe, expect, it } from 'vitest';
import { DetailLoad } from './detailLoad.svelte';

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
});

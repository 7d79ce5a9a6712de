import { describe, expect, it, vi, beforeEach, afterEach } from 'vitest';
import {
  BACKEND_URL_KEY,
  PORT_TIMEOUT_MESSAGE,
  createBackendAddress,
  normaliseBackendUrl,
  type AddressHost
} from './backend';

function memoryStorage(initial: Record<string, string> = {}) {
  const data = new Map(Object.entries(initial));
  return {
    data,
    getItem: (k: string) => data.get(k) ?? null,
    removeItem: (k: string) => void data.delete(k)
  };
}

/** A host on fake timers; the bridge answers null until `announceAt` ms have passed. */
function host(opts: {
  bridge?: Partial<KestoBridge> | undefined;
  storage?: ReturnType<typeof memoryStorage>;
  browser?: boolean;
}): AddressHost {
  return {
    browser: opts.browser ?? true,
    bridge: () => opts.bridge,
    storage: () => opts.storage,
    now: () => Date.now(),
    sleep: (ms) => new Promise((done) => setTimeout(done, ms))
  };
}

function announcingBridge(announceAt: number | null, port = 41234) {
  const started = Date.now();
  const invoke = vi.fn(async (command: string) => {
    expect(command).toBe('get_backend_port');
    return announceAt != null && Date.now() - started >= announceAt ? port : null;
  });
  return { invoke };
}

describe('normaliseBackendUrl', () => {
  it.each([
    ['http://192.0.2.7:8000', 'http://192.0.2.7:8000'],
    ['http://192.0.2.7:8000/', 'http://192.0.2.7:8000'],
    ['  http://host.example:8000//  ', 'http://host.example:8000'],
    ['   ', null],
    ['', null],
    [null, null]
  ])('%j → %j', (input, want) => {
    expect(normaliseBackendUrl(input)).toBe(want);
  });
});

describe('backend address in a browser', () => {
  it('uses a stored address trimmed and without the final "/"', async () => {
    const storage = memoryStorage({ [BACKEND_URL_KEY]: '  http://10.0.0.5:8000/ ' });
    const address = createBackendAddress(host({ storage }));
    expect(await address.resolve()).toBe('http://10.0.0.5:8000');
    expect(address.current()).toBe('http://10.0.0.5:8000');
  });

  it('stays on the proxy path when nothing (or only blanks) is stored', async () => {
    for (const storage of [memoryStorage(), memoryStorage({ [BACKEND_URL_KEY]: '  ' })]) {
      const address = createBackendAddress(host({ storage }));
      expect(await address.resolve()).toBe('/api');
    }
  });

  it('does nothing outside a browser', async () => {
    const bridge = announcingBridge(0);
    const address = createBackendAddress(host({ browser: false, bridge }));
    expect(await address.resolve()).toBe('/api');
    expect(bridge.invoke).not.toHaveBeenCalled();
  });
});

describe('backend address inside the desktop shell', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('removes a leftover hosted address and takes the announced port', async () => {
    const storage = memoryStorage({ [BACKEND_URL_KEY]: 'http://10.0.0.5:8000' });
    const bridge = announcingBridge(3000);
    const address = createBackendAddress(host({ bridge, storage }));
    const pending = address.resolve();
    expect(storage.data.has(BACKEND_URL_KEY)).toBe(false);
    await vi.advanceTimersByTimeAsync(2900);
    expect(address.current()).toBe('/api');
    await vi.advanceTimersByTimeAsync(200);
    expect(await pending).toBe('http://127.0.0.1:41234');
    // polled about every 100 ms, not faster
    expect(bridge.invoke.mock.calls.length).toBeGreaterThanOrEqual(30);
    expect(bridge.invoke.mock.calls.length).toBeLessThanOrEqual(33);
  });

  it('fails once after 10 s without a port; every waiter gets the same error; reset starts again', async () => {
    const bridge = announcingBridge(null);
    const address = createBackendAddress(host({ bridge }));
    const first = address.resolve();
    const second = address.resolve();
    expect(second).toBe(first);
    const seen = Promise.allSettled([first, second]);
    await vi.advanceTimersByTimeAsync(9_900);
    await vi.advanceTimersByTimeAsync(300);
    const results = await seen;
    for (const r of results) {
      expect(r.status).toBe('rejected');
      expect((r as PromiseRejectedResult).reason.message).toBe(PORT_TIMEOUT_MESSAGE);
    }
    const calls = bridge.invoke.mock.calls.length;
    // still failed later: nothing polls again
    await expect(address.resolve()).rejects.toThrow(PORT_TIMEOUT_MESSAGE);
    await vi.advanceTimersByTimeAsync(1000);
    expect(bridge.invoke.mock.calls.length).toBe(calls);
    expect(address.current()).toBe('/api');

    const again = address.reset();
    again.catch(() => undefined);
    await vi.advanceTimersByTimeAsync(500);
    expect(bridge.invoke.mock.calls.length).toBeGreaterThan(calls);
    await vi.advanceTimersByTimeAsync(10_000);
    await expect(again).rejects.toThrow(PORT_TIMEOUT_MESSAGE);
  });

  it('fails at once with the command error', async () => {
    const invoke = vi.fn().mockRejectedValue(new Error('unknown command'));
    const address = createBackendAddress(host({ bridge: { invoke } }));
    await expect(address.resolve()).rejects.toThrow('unknown command');
    expect(invoke).toHaveBeenCalledTimes(1);
  });

  it('stays on "/api" when the bridge has no command operation', async () => {
    const address = createBackendAddress(host({ bridge: {} }));
    expect(await address.resolve()).toBe('/api');
  });
});

import { describe, expect, it } from 'vitest';
import { get } from 'svelte/store';
import { connect, connection, retryConnection } from './connection';
import { createBackendAddress } from '../api/backend';

describe('backend connection', () => {
  it('a look-up that times out is unreachable; a retry looks up again and gets through', async () => {
    let port: number | null = null;
    let clock = 0;
    const address = createBackendAddress({
      browser: true,
      bridge: () => ({ invoke: async () => port }),
      storage: () => undefined,
      now: () => clock,
      sleep: async (ms) => void (clock += ms)
    });
    expect(await connect(address)).toBe(false);
    expect(get(connection)).toEqual({
      state: 'unreachable',
      error: 'KESTO backend sidecar did not announce port within 10 s'
    });
    port = 4321;
    await retryConnection(address);
    expect(get(connection)).toEqual({ state: 'ready', error: '' });
    expect(address.current()).toBe('http://127.0.0.1:4321');
  });
});

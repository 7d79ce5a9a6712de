// Where the backend lives. Inside the desktop shell the page asks the shell for the port the
// sidecar announced; in an ordinary browser it uses the stored address of another machine or the
// web server's "/api" proxy. One resolution per page load, shared by every caller.

export const DEFAULT_BASE = '/api';
export const BACKEND_URL_KEY = 'kesto.backendUrl';
export const PORT_POLL_INTERVAL_MS = 100;
export const PORT_POLL_LIMIT_MS = 10_000;
export const PORT_TIMEOUT_MESSAGE = 'KESTO backend sidecar did not announce port within 10 s';

/** What the resolution needs from its surroundings; the page supplies the real ones. */
export interface AddressHost {
  /** false outside a browser (nothing to resolve then). */
  browser: boolean;
  /** The shell's page bridge, or undefined in an ordinary browser. */
  bridge(): Partial<KestoBridge> | undefined;
  storage(): Pick<Storage, 'getItem' | 'removeItem'> | undefined;
  now(): number;
  sleep(ms: number): Promise<void>;
}

export interface BackendAddress {
  /** Starts the resolution if none exists; settles when `current()` is final. */
  resolve(): Promise<string>;
  /** The base as it stands, without waiting. */
  current(): string;
  /** Drops the resolution, goes back to "/api" and starts again. */
  reset(): Promise<string>;
}

/** A stored address, trimmed and without a trailing "/"; null when blank. */
export function normaliseBackendUrl(value: string | null | undefined): string | null {
  if (value == null) return null;
  const trimmed = value.trim().replace(/\/+$/, '');
  return trimmed === '' ? null : trimmed;
}

export function createBackendAddress(host: AddressHost): BackendAddress {
  let base = DEFAULT_BASE;
  let resolution: Promise<string> | null = null;

  async function run(): Promise<string> {
    if (!host.browser) return base;
    const bridge = host.bridge();
    const storage = host.storage();
    if (!bridge) {
      const stored = normaliseBackendUrl(storage?.getItem(BACKEND_URL_KEY));
      if (stored) base = stored;
      return base;
    }
    // A stored address belongs to a hosted session on another device; never inside the shell.
    storage?.removeItem(BACKEND_URL_KEY);
    if (typeof bridge.invoke !== 'function') return base;
    const invoke = bridge.invoke.bind(bridge);
    const started = host.now();
    for (;;) {
      const port = await invoke('get_backend_port');
      if (typeof port === 'number' && Number.isFinite(port)) {
        base = `http://127.0.0.1:${port}`;
        return base;
      }
      if (host.now() - started >= PORT_POLL_LIMIT_MS) throw new Error(PORT_TIMEOUT_MESSAGE);
      await host.sleep(PORT_POLL_INTERVAL_MS);
    }
  }

  function resolve(): Promise<string> {
    if (!resolution) {
      resolution = run();
      // A failure stays for the page load; callers that wait see it, nobody else is told.
      resolution.catch(() => undefined);
    }
    return resolution;
  }

  return {
    resolve,
    current: () => base,
    reset() {
      resolution = null;
      base = DEFAULT_BASE;
      return resolve();
    }
  };
}

const pageHost: AddressHost = {
  browser: typeof window !== 'undefined',
  bridge: () => (typeof window !== 'undefined' ? window.__KESTO__ : undefined),
  storage: () => {
    try {
      return typeof localStorage !== 'undefined' ? localStorage : undefined;
    } catch {
      return undefined; // storage refused (privacy settings): behave as if nothing is stored
    }
  },
  now: () => Date.now(),
  sleep: (ms) => new Promise((done) => setTimeout(done, ms))
};

/** The page's one backend address. */
export const backend: BackendAddress = createBackendAddress(pageHost);

/** True inside the desktop shell (its bridge is present). */
export function isDesktop(): boolean {
  return typeof window !== 'undefined' && window.__KESTO__ != null;
}

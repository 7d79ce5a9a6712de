// The hosted identity service's client. Hosted builds carry its address and public key at build
// time (VITE_KESTO_IDENTITY_URL, VITE_KESTO_IDENTITY_KEY); the desktop build carries neither, so its
// client has no session, sends no request, and every hosted-only feature stays off.

export interface HostedSession {
  access_token: string;
  user?: { id?: string; email?: string };
}

export interface IdentityClient {
  /** True when the build carries the hosted identity service's address and key. */
  readonly configured: boolean;
  session(): HostedSession | null;
  /** Calls back on every session change; returns the unsubscribe function. */
  onSessionChange(listener: (session: HostedSession | null) => void): () => void;
  /** Rows of the "content" table (text key → text value); empty on any failure. */
  loadContent(): Promise<Record<string, string>>;
}

export function createIdentityClient(
  url: string | undefined,
  key: string | undefined,
  fetcher: typeof fetch = (...args) => fetch(...args)
): IdentityClient {
  const configured = !!url && !!key;
  let current: HostedSession | null = null;
  const listeners = new Set<(session: HostedSession | null) => void>();
  return {
    configured,
    session: () => current,
    onSessionChange(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    async loadContent() {
      if (!configured) return {};
      try {
        const base = url!.replace(/\/+$/, '');
        const headers: Record<string, string> = { apikey: key!, Authorization: `Bearer ${key}` };
        const response = await fetcher(`${base}/rest/v1/content?select=key,value`, { headers });
        if (!response.ok) return {};
        const rows: unknown = await response.json();
        const out: Record<string, string> = {};
        if (Array.isArray(rows)) {
          for (const row of rows) {
            if (row && typeof row.key === 'string' && typeof row.value === 'string') {
              out[row.key] = row.value;
            }
          }
        }
        return out;
      } catch {
        return {};
      }
    }
  };
}

export const identity: IdentityClient = createIdentityClient(
  import.meta.env.VITE_KESTO_IDENTITY_URL as string | undefined,
  import.meta.env.VITE_KESTO_IDENTITY_KEY as string | undefined
);

/** The bearer header of the hosted build, or nothing. */
export function bearerHeader(client: IdentityClient = identity): Record<string, string> {
  const token = client.session()?.access_token;
  return token ? { Authorization: `Bearer ${token}` } : {};
}

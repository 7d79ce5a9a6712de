// The hosted identity service's client (its HTTP API under <address>/auth/v1 and the "content"
// table under <address>/rest/v1). A hosted build carries the service's address and public key as
// the settings PUBLIC_KESTO_IDENTITY_URL and PUBLIC_KESTO_IDENTITY_KEY, read when the page starts
// (the web server may hand out its own /_app/env.js); PUBLIC_KESTO_SITE_URL names the hosted site
// that sign-up confirmations return to (the page's own origin when unset). The desktop build
// carries none of them: its client has no session, sends no request, and every hosted-only feature
// stays off.
//
// The session lives in memory and in local storage (so a reload keeps the user signed in), and is
// renewed with its refresh token a minute before it runs out. Tokens and passwords are sent only to
// the identity service (and the access token, as the bearer header, to the backend); they never
// appear in an error text or a log line.

import { env } from '$env/dynamic/public';

export const SESSION_KEY = 'kesto.identitySession';
/** Renew this long before the access token runs out. */
export const REFRESH_MARGIN_MS = 60_000;
/** After a renewal that failed on the way (not refused), try again this much later. */
export const REFRESH_RETRY_MS = 30_000;

export interface HostedSession {
  access_token: string;
  refresh_token?: string;
  /** Seconds since the epoch; absent when the service did not say. */
  expires_at?: number;
  token_type?: string;
  user?: { id?: string; email?: string };
}

/** What the page address's fragment brought back from the identity service. */
export interface FragmentOutcome {
  /** The fragment carried a session (a confirmation or recovery link). */
  signedIn: boolean;
  /** The link was a password recovery link. */
  recovery: boolean;
  /** The service's error (an expired link, say), or a failure to take the session over. */
  error: string | null;
}

export interface IdentityClient {
  /** True when the build carries the hosted identity service's address and key. */
  readonly configured: boolean;
  session(): HostedSession | null;
  /** Calls back on every session change; returns the unsubscribe function. */
  onSessionChange(listener: (session: HostedSession | null) => void): () => void;
  /** Rows of the "content" table (text key → text value); empty on any failure. */
  loadContent(): Promise<Record<string, string>>;
  /**
   * Takes over a session that the address's fragment carries (removing it from the address), and
   * renews a stored session that has run out. Runs once; later calls return the same outcome.
   */
  start(): Promise<FragmentOutcome>;
  /** Each of these resolves with the service's error message, or null on success. */
  signIn(email: string, password: string): Promise<string | null>;
  signUp(email: string, password: string, redirectTo: string): Promise<string | null>;
  requestPasswordReset(email: string, redirectTo: string): Promise<string | null>;
  updatePassword(password: string): Promise<string | null>;
}

/** What the client needs from the page; tests supply their own. */
export interface IdentityHost {
  fetch: typeof fetch;
  storage(): Pick<Storage, 'getItem' | 'setItem' | 'removeItem'> | undefined;
  now(): number;
  setTimer(run: () => void, ms: number): unknown;
  clearTimer(timer: unknown): void;
  /** The page address's fragment, "#" included (empty when there is none). */
  hash(): string;
  /** Removes the fragment from the address without a navigation. */
  clearHash(): void;
}

/** The message of a refusal as the service words it (the fields its API uses, in that order). */
export async function serviceMessage(response: Response): Promise<string> {
  let body: unknown = null;
  try {
    body = await response.json();
  } catch {
    // not JSON
  }
  if (body && typeof body === 'object') {
    for (const field of ['msg', 'message', 'error_description', 'error']) {
      const value = (body as Record<string, unknown>)[field];
      if (typeof value === 'string' && value !== '') return value;
    }
  }
  return `${response.status} ${response.statusText}`.trim();
}

/** A session from a token answer or a fragment's fields; null without an access token. */
export function sessionFrom(fields: Record<string, unknown>, nowMs: number): HostedSession | null {
  const access = fields.access_token;
  if (typeof access !== 'string' || access === '') return null;
  const session: HostedSession = { access_token: access };
  if (typeof fields.refresh_token === 'string' && fields.refresh_token !== '') session.refresh_token = fields.refresh_token;
  if (typeof fields.token_type === 'string') session.token_type = fields.token_type;
  const expiresAt = Number(fields.expires_at);
  const expiresIn = Number(fields.expires_in);
  if (fields.expires_at != null && Number.isFinite(expiresAt)) session.expires_at = expiresAt;
  else if (fields.expires_in != null && Number.isFinite(expiresIn)) session.expires_at = Math.floor(nowMs / 1000) + expiresIn;
  const user = fields.user;
  if (user && typeof user === 'object') {
    const { id, email } = user as Record<string, unknown>;
    session.user = {};
    if (typeof id === 'string') session.user.id = id;
    if (typeof email === 'string') session.user.email = email;
  }
  return session;
}

function storedSession(host: IdentityHost): HostedSession | null {
  try {
    const raw = host.storage()?.getItem(SESSION_KEY);
    if (!raw) return null;
    const value: unknown = JSON.parse(raw);
    return value && typeof value === 'object' ? sessionFrom(value as Record<string, unknown>, host.now()) : null;
  } catch {
    return null;
  }
}

const NOT_CONFIGURED = 'Sign-in is not available in this build.';

export function createIdentityClient(url: string | undefined, key: string | undefined, host: Partial<IdentityHost> = {}): IdentityClient {
  const h: IdentityHost = { ...pageHost, ...host };
  const configured = !!url && !!key;
  const base = (url ?? '').replace(/\/+$/, '');
  const auth = `${base}/auth/v1`;
  const listeners = new Set<(session: HostedSession | null) => void>();
  let current: HostedSession | null = configured ? storedSession(h) : null;
  let refreshTimer: unknown = null;
  let started: Promise<FragmentOutcome> | null = null;

  const anonHeaders = (): Record<string, string> => ({
    apikey: key!,
    Authorization: `Bearer ${key}`,
    'Content-Type': 'application/json'
  });

  function setSession(next: HostedSession | null) {
    current = next;
    try {
      if (next) h.storage()?.setItem(SESSION_KEY, JSON.stringify(next));
      else h.storage()?.removeItem(SESSION_KEY);
    } catch {
      // storage refused: the session lasts for this page load
    }
    scheduleRefresh();
    for (const listener of listeners) listener(next);
  }

  function scheduleRefresh(delay?: number) {
    if (refreshTimer != null) h.clearTimer(refreshTimer);
    refreshTimer = null;
    if (!current?.refresh_token || current.expires_at == null) return;
    const due = delay ?? Math.max(0, current.expires_at * 1000 - REFRESH_MARGIN_MS - h.now());
    refreshTimer = h.setTimer(() => {
      refreshTimer = null;
      void refresh();
    }, due);
  }

  /** Renews the session; a refused refresh token ends it, a failure on the way tries again later. */
  async function refresh(): Promise<void> {
    const token = current?.refresh_token;
    if (!token) return;
    try {
      const response = await h.fetch(`${auth}/token?grant_type=refresh_token`, {
        method: 'POST',
        headers: anonHeaders(),
        body: JSON.stringify({ refresh_token: token })
      });
      if (response.ok) {
        const next = sessionFrom(await response.json(), h.now());
        if (next) {
          next.user ??= current?.user;
          setSession(next);
          return;
        }
      }
      if (response.status >= 400 && response.status < 500) {
        setSession(null);
        return;
      }
    } catch {
      // offline for the moment
    }
    scheduleRefresh(REFRESH_RETRY_MS);
  }

  /** Sends one request to the service; the error message, or null and the JSON answer. */
  async function call(path: string, init: RequestInit): Promise<{ error: string | null; body: unknown }> {
    if (!configured) return { error: NOT_CONFIGURED, body: null };
    try {
      const response = await h.fetch(`${auth}${path}`, init);
      if (!response.ok) return { error: await serviceMessage(response), body: null };
      let body: unknown = null;
      try {
        body = await response.json();
      } catch {
        // an empty answer is a success too
      }
      return { error: null, body };
    } catch (e) {
      return { error: e instanceof Error && e.message ? e.message : 'The sign-in service cannot be reached.', body: null };
    }
  }

  const withRedirect = (path: string, redirectTo: string) => `${path}?redirect_to=${encodeURIComponent(redirectTo)}`;

  async function takeFragment(): Promise<FragmentOutcome> {
    const outcome: FragmentOutcome = { signedIn: false, recovery: false, error: null };
    const hash = h.hash();
    if (!configured || !hash) return outcome;
    const params = new URLSearchParams(hash.replace(/^#/, ''));
    const carriesTokens = params.has('access_token') || params.has('error') || params.has('error_description');
    if (!carriesTokens) return outcome;
    // The tokens leave the address at once: not in the history, not in a bookmark.
    h.clearHash();
    outcome.recovery = params.get('type') === 'recovery';
    if (params.has('error') || params.has('error_description')) {
      outcome.error = params.get('error_description') || params.get('error');
      return outcome;
    }
    const session = sessionFrom(Object.fromEntries(params), h.now());
    if (!session) return outcome;
    // The fragment is only a claim: the service confirms the token and says whose it is.
    const { error, body } = await call('/user', {
      headers: { apikey: key!, Authorization: `Bearer ${session.access_token}` }
    });
    if (error) {
      outcome.error = error;
      return outcome;
    }
    const user = sessionFrom({ access_token: session.access_token, user: body }, h.now())?.user;
    if (user) session.user = user;
    setSession(session);
    outcome.signedIn = true;
    return outcome;
  }

  return {
    configured,
    session: () => current,
    onSessionChange(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    start() {
      started ??= (async () => {
        const outcome = await takeFragment();
        if (!outcome.signedIn && current?.expires_at != null && current.expires_at * 1000 - REFRESH_MARGIN_MS <= h.now()) {
          await refresh();
        } else {
          scheduleRefresh();
        }
        return outcome;
      })();
      return started;
    },
    async signIn(email, password) {
      const { error, body } = await call('/token?grant_type=password', {
        method: 'POST',
        headers: anonHeaders(),
        body: JSON.stringify({ email, password })
      });
      if (error) return error;
      const session = body && typeof body === 'object' ? sessionFrom(body as Record<string, unknown>, h.now()) : null;
      if (!session) return 'The sign-in service sent no session.';
      setSession(session);
      return null;
    },
    async signUp(email, password, redirectTo) {
      const { error, body } = await call(withRedirect('/signup', redirectTo), {
        method: 'POST',
        headers: anonHeaders(),
        body: JSON.stringify({ email, password })
      });
      if (error) return error;
      // A service that confirms addresses itself answers with a session straight away.
      const session = body && typeof body === 'object' ? sessionFrom(body as Record<string, unknown>, h.now()) : null;
      if (session) setSession(session);
      return null;
    },
    async requestPasswordReset(email, redirectTo) {
      const { error } = await call(withRedirect('/recover', redirectTo), {
        method: 'POST',
        headers: anonHeaders(),
        body: JSON.stringify({ email })
      });
      return error;
    },
    async updatePassword(password) {
      if (configured && !current) return 'Open the reset link from your email again — it signs you in to set a new password.';
      const { error } = await call('/user', {
        method: 'PUT',
        headers: { apikey: key ?? '', Authorization: `Bearer ${current?.access_token ?? ''}`, 'Content-Type': 'application/json' },
        body: JSON.stringify({ password })
      });
      return error;
    },
    async loadContent() {
      if (!configured) return {};
      try {
        const headers: Record<string, string> = { apikey: key!, Authorization: `Bearer ${key}` };
        const response = await h.fetch(`${base}/rest/v1/content?select=key,value`, { headers });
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

const pageHost: IdentityHost = {
  fetch: (...args) => fetch(...args),
  storage: () => {
    try {
      return typeof localStorage !== 'undefined' ? localStorage : undefined;
    } catch {
      return undefined;
    }
  },
  now: () => Date.now(),
  setTimer: (run, ms) => setTimeout(run, ms),
  clearTimer: (timer) => clearTimeout(timer as ReturnType<typeof setTimeout>),
  hash: () => (typeof location !== 'undefined' ? location.hash : ''),
  clearHash: () => {
    if (typeof history !== 'undefined' && typeof location !== 'undefined') {
      history.replaceState(history.state, '', location.pathname + location.search);
    }
  }
};

/** A setting of the hosted build, or undefined when blank. */
function setting(name: string): string | undefined {
  const value = (env as Record<string, string | undefined>)[name];
  return value && value.trim() !== '' ? value.trim() : undefined;
}

export const identity: IdentityClient = createIdentityClient(setting('PUBLIC_KESTO_IDENTITY_URL'), setting('PUBLIC_KESTO_IDENTITY_KEY'));

/** Where sign-up confirmations return: the hosted site's sign-in page. */
export function signupRedirect(origin: string): string {
  return `${(setting('PUBLIC_KESTO_SITE_URL') ?? origin).replace(/\/+$/, '')}/login`;
}

/** The bearer header of the hosted build, or nothing. */
export function bearerHeader(client: IdentityClient = identity): Record<string, string> {
  const token = client.session()?.access_token;
  return token ? { Authorization: `Bearer ${token}` } : {};
}

import { describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { bearerHeader, createIdentityClient } from './identity';
import { DEFAULT_TEXTS, loadTextOverrides, texts } from './dictionary';

describe('identity client', () => {
  it('without the hosted configuration: no session, no bearer header, no request', async () => {
    const fetch = vi.fn();
    const client = createIdentityClient(undefined, undefined, { fetch });
    expect(client.configured).toBe(false);
    expect(client.session()).toBeNull();
    expect(bearerHeader(client)).toEqual({});
    expect(await client.loadContent()).toEqual({});
    await loadTextOverrides(client);
    expect(fetch).not.toHaveBeenCalled();
  });

  it('a hosted build reads text rows of "content" and skips the rest; failures keep the defaults', async () => {
    const rows = [
      { key: 'upload.title', value: 'Bring your DNA.' },
      { key: 'upload.step', value: 3 },
      { key: null, value: 'x' }
    ];
    const fetch = vi.fn(async (_url: RequestInfo | URL) => Response.json(rows));
    const client = createIdentityClient('https://id.example/', 'anon-key', { fetch, storage: () => undefined });
    expect(await client.loadContent()).toEqual({ 'upload.title': 'Bring your DNA.' });
    expect(fetch.mock.calls[0][0]).toBe('https://id.example/rest/v1/content?select=key,value');

    await loadTextOverrides(client);
    const t = get(texts);
    expect(t('upload.title')).toBe('Bring your DNA.');
    expect(t('upload.step')).toBe(DEFAULT_TEXTS['upload.step']);

    const broken = createIdentityClient('https://id.example', 'k', { fetch: vi.fn(async () => new Response('no', { status: 500 })) });
    expect(await broken.loadContent()).toEqual({});
    const offline = createIdentityClient('https://id.example', 'k', { fetch: vi.fn(async () => Promise.reject(new TypeError('offline'))) });
    expect(await offline.loadContent()).toEqual({});
  });
});

// --- the hosted sign-in ---------------------------------------------------------------------------

const URL_ = 'https://id.example';
const KEY = 'anon-public-key';

interface Sent {
  url: string;
  method: string;
  headers: Headers;
  body: unknown;
}

/** A fake identity service: answers from a table keyed by "METHOD path", records what it got. */
function service(answers: Record<string, () => Response>) {
  const sent: Sent[] = [];
  const fetch = vi.fn(async (input: RequestInfo | URL, init: RequestInit = {}) => {
    const url = String(input);
    const method = init.method ?? 'GET';
    sent.push({ url, method, headers: new Headers(init.headers), body: init.body ? JSON.parse(String(init.body)) : null });
    const path = url.slice(URL_.length).replace(/\?.*$/, '');
    const grant = new URL(url).searchParams.get('grant_type');
    const answer = answers[`${method} ${path}${grant ? `?${grant}` : ''}`];
    if (!answer) return Response.json({ msg: 'no route' }, { status: 404 });
    return answer();
  });
  return { fetch, sent };
}

function memory(initial: Record<string, string> = {}) {
  const data = new Map(Object.entries(initial));
  return {
    data,
    getItem: (k: string) => data.get(k) ?? null,
    setItem: (k: string, v: string) => void data.set(k, v),
    removeItem: (k: string) => void data.delete(k)
  };
}

const NOW = Date.UTC(2026, 11, 14, 12, 0, 0);
const tokens = (n: number) => ({
  access_token: `access-${n}`,
  token_type: 'bearer',
  expires_in: 3600,
  expires_at: NOW / 1000 + 3600,
  refresh_token: `refresh-${n}`,
  user: { id: 'u1', email: 'ada@example.org', role: 'authenticated' }
});

function client(fetch: typeof globalThis.fetch, opts: { storage?: ReturnType<typeof memory>; hash?: string; now?: () => number } = {}) {
  const storage = opts.storage ?? memory();
  let hash = opts.hash ?? '';
  const c = createIdentityClient(`${URL_}/`, KEY, {
    fetch,
    storage: () => storage,
    now: opts.now ?? (() => NOW),
    hash: () => hash,
    clearHash: () => (hash = ''),
    setTimer: (run, ms) => setTimeout(run, ms),
    clearTimer: (t) => clearTimeout(t as ReturnType<typeof setTimeout>)
  });
  return { c, storage, hash: () => hash };
}

describe('hosted sign-in', () => {
  it('signs in with e-mail and password, keeps the session, and the backend client sends it as the bearer', async () => {
    const { fetch, sent } = service({ 'POST /auth/v1/token?password': () => Response.json(tokens(1)) });
    const { c, storage } = client(fetch);
    const events: unknown[] = [];
    c.onSessionChange((s) => events.push(s?.access_token ?? null));
    expect(await c.signIn('ada@example.org', 'correct horse')).toBeNull();
    expect(sent[0].url).toBe(`${URL_}/auth/v1/token?grant_type=password`);
    expect(sent[0].method).toBe('POST');
    expect(sent[0].headers.get('apikey')).toBe(KEY);
    expect(sent[0].body).toEqual({ email: 'ada@example.org', password: 'correct horse' });
    expect(events).toEqual(['access-1']);
    expect(bearerHeader(c)).toEqual({ Authorization: 'Bearer access-1' });
    expect(c.session()?.user?.email).toBe('ada@example.org');
    // a new page load finds it again
    const again = client(fetch, { storage });
    expect(again.c.session()?.access_token).toBe('access-1');
  });

  it.each([
    [Response.json({ code: 400, error_code: 'invalid_credentials', msg: 'Invalid login credentials' }, { status: 400 }), 'Invalid login credentials'],
    [Response.json({ error: 'invalid_grant', error_description: 'Email not confirmed' }, { status: 400 }), 'Email not confirmed'],
    [Response.json({ message: 'Too many requests' }, { status: 429 }), 'Too many requests'],
    [new Response('<html>bad gateway</html>', { status: 502, statusText: 'Bad Gateway' }), '502 Bad Gateway']
  ])('a refusal shows the service\'s own message (%#); nothing is kept', async (answer, message) => {
    const { fetch } = service({ 'POST /auth/v1/token?password': () => answer });
    const { c, storage } = client(fetch);
    const error = await c.signIn('ada@example.org', 'hunter2 secret');
    expect(error).toBe(message);
    expect(error).not.toContain('hunter2');
    expect(c.session()).toBeNull();
    expect(storage.data.size).toBe(0);
  });

  it('an unreachable service gives the failure\'s message', async () => {
    const fetch = vi.fn(async () => Promise.reject(new TypeError('Failed to fetch')));
    const { c } = client(fetch);
    expect(await c.signIn('a@b.c', 'pw')).toBe('Failed to fetch');
  });

  it('signs up and asks for reset links with the return address in redirect_to', async () => {
    const { fetch, sent } = service({
      'POST /auth/v1/signup': () => Response.json({ id: 'u2', email: 'bo@example.org', confirmation_sent_at: '2026-12-14T12:00:00Z' }),
      'POST /auth/v1/recover': () => Response.json({})
    });
    const { c } = client(fetch);
    expect(await c.signUp('bo@example.org', 'a new password', 'https://kesto.example/login')).toBeNull();
    expect(sent[0].url).toBe(`${URL_}/auth/v1/signup?redirect_to=${encodeURIComponent('https://kesto.example/login')}`);
    expect(sent[0].body).toEqual({ email: 'bo@example.org', password: 'a new password' });
    // waiting for the confirmation: no session yet
    expect(c.session()).toBeNull();
    expect(await c.requestPasswordReset('bo@example.org', 'http://127.0.0.1:8000/login')).toBeNull();
    expect(sent[1].url).toBe(`${URL_}/auth/v1/recover?redirect_to=${encodeURIComponent('http://127.0.0.1:8000/login')}`);
    expect(sent[1].body).toEqual({ email: 'bo@example.org' });
  });

  it('a recovery link signs in from the fragment (confirmed by the service), leaves the address, and sets the new password', async () => {
    const { fetch, sent } = service({
      'GET /auth/v1/user': () => Response.json({ id: 'u1', email: 'ada@example.org' }),
      'PUT /auth/v1/user': () => Response.json({ id: 'u1', email: 'ada@example.org' })
    });
    const hash = `#access_token=rec-access&expires_at=${NOW / 1000 + 3600}&expires_in=3600&refresh_token=rec-refresh&token_type=bearer&type=recovery`;
    const { c, hash: now } = client(fetch, { hash });
    const outcome = await c.start();
    expect(outcome).toEqual({ signedIn: true, recovery: true, error: null });
    expect(now()).toBe('');
    expect(sent[0].headers.get('Authorization')).toBe('Bearer rec-access');
    expect(c.session()).toMatchObject({ access_token: 'rec-access', refresh_token: 'rec-refresh', user: { email: 'ada@example.org' } });
    expect(await c.start()).toBe(outcome); // once per page load

    expect(await c.updatePassword('the new one')).toBeNull();
    expect(sent[1]).toMatchObject({ url: `${URL_}/auth/v1/user`, method: 'PUT', body: { password: 'the new one' } });
    expect(sent[1].headers.get('Authorization')).toBe('Bearer rec-access');
  });

  it.each([
    ['#error=access_denied&error_code=otp_expired&error_description=Email+link+is+invalid+or+has+expired', 'Email link is invalid or has expired', 0],
    ['#access_token=forged&type=recovery', 'invalid JWT: unable to parse or verify signature', 1]
  ])('a fragment the service does not stand behind signs nobody in (%#)', async (hash, error, requests) => {
    const { fetch, sent } = service({
      'GET /auth/v1/user': () => Response.json({ code: 403, msg: 'invalid JWT: unable to parse or verify signature' }, { status: 403 })
    });
    const { c, hash: now } = client(fetch, { hash });
    const outcome = await c.start();
    expect(outcome.error).toBe(error);
    expect(outcome.signedIn).toBe(false);
    expect(c.session()).toBeNull();
    expect(now()).toBe('');
    expect(sent).toHaveLength(requests);
  });

  it('setting a password without a session sends nothing', async () => {
    const { fetch } = service({});
    const { c } = client(fetch);
    expect(await c.updatePassword('x')).toMatch(/reset link/);
    expect(fetch).not.toHaveBeenCalled();
  });
});

describe('keeping the session', () => {
  it('renews a minute before the token runs out, and a refused renewal ends the session', async () => {
    vi.useFakeTimers();
    try {
      let clock = NOW;
      let refreshes = 0;
      const { fetch, sent } = service({
        'POST /auth/v1/token?password': () => Response.json(tokens(1)),
        'POST /auth/v1/token?refresh_token': () =>
          ++refreshes === 1
            ? Response.json({ ...tokens(2), expires_at: clock / 1000 + 3600 })
            : Response.json({ msg: 'Invalid Refresh Token: Already Used' }, { status: 400 })
      });
      const { c, storage } = client(fetch, { now: () => clock });
      await c.signIn('ada@example.org', 'pw');
      const tick = async (ms: number) => {
        clock += ms;
        await vi.advanceTimersByTimeAsync(ms);
      };
      await tick(3600_000 - 61_000);
      expect(sent).toHaveLength(1);
      await tick(2_000);
      expect(sent[1].body).toEqual({ refresh_token: 'refresh-1' });
      expect(c.session()?.access_token).toBe('access-2');
      expect(JSON.parse(storage.data.get('kesto.identitySession')!).access_token).toBe('access-2');
      await tick(3600_000);
      expect(sent[2].body).toEqual({ refresh_token: 'refresh-2' });
      expect(c.session()).toBeNull();
      expect(storage.data.has('kesto.identitySession')).toBe(false);
    } finally {
      vi.useRealTimers();
    }
  });

  it('a stored session that has run out is renewed at start; one that is fine is left alone', async () => {
    const { fetch, sent } = service({ 'POST /auth/v1/token?refresh_token': () => Response.json(tokens(3)) });
    const expired = memory({ 'kesto.identitySession': JSON.stringify({ ...tokens(1), expires_at: NOW / 1000 - 10 }) });
    const { c } = client(fetch, { storage: expired });
    await c.start();
    expect(sent.map((s) => s.body)).toEqual([{ refresh_token: 'refresh-1' }]);
    expect(c.session()?.access_token).toBe('access-3');

    const fresh = memory({ 'kesto.identitySession': JSON.stringify(tokens(1)) });
    const other = client(fetch, { storage: fresh });
    await other.c.start();
    expect(sent).toHaveLength(1);
    expect(other.c.session()?.access_token).toBe('access-1');
  });

  it('a stored value that is not a session is ignored', () => {
    for (const raw of ['not json', '{"access_token":""}', 'null', '[1]']) {
      const { c } = client(vi.fn(), { storage: memory({ 'kesto.identitySession': raw }) });
      expect(c.session()).toBeNull();
    }
  });
});

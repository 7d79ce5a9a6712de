import { describe, expect, it, vi } from 'vitest';
import { createClient, detailOf, variantsQuery } from './client';
import type { BackendAddress } from './backend';

const address: BackendAddress = {
  resolve: async () => 'http://127.0.0.1:5000',
  current: () => 'http://127.0.0.1:5000',
  reset: async () => 'http://127.0.0.1:5000'
};

function answering(status: number, statusText: string, body: string) {
  return vi.fn(async () => new Response(body, { status, statusText }));
}

describe('request client', () => {
  it('turns a refusal into "<status> <status text>: <body>"', async () => {
    const body = JSON.stringify({ detail: "rs1 not in user's genome" });
    const client = createClient({ address, fetch: answering(404, 'Not Found', body), headers: () => ({}) });
    await expect(client.variant('rs1')).rejects.toThrow(`404 Not Found: ${body}`);
  });

  it('puts path parameters into the path encoded, so they cannot change it', async () => {
    const fetch = answering(200, 'OK', '{}');
    const client = createClient({ address, fetch, headers: () => ({}) });
    await client.variant('../summary?x=1#y').catch(() => undefined);
    await client.gene('A/B').catch(() => undefined);
    const urls = fetch.mock.calls.map((call) => (call as unknown as [string])[0]);
    expect(urls).toEqual([
      'http://127.0.0.1:5000/variants/..%2Fsummary%3Fx%3D1%23y',
      'http://127.0.0.1:5000/genes/A%2FB'
    ]);
  });

  it('keeps a plain-text 500 body as it is', async () => {
    const client = createClient({
      address,
      fetch: answering(500, 'Internal Server Error', 'Internal Server Error'),
      headers: () => ({})
    });
    await expect(client.summary()).rejects.toThrow('500 Internal Server Error: Internal Server Error');
  });

  it('sends to the resolved base with the bearer header merged in', async () => {
    const fetch = vi.fn(async () => Response.json([]));
    const client = createClient({ address, fetch, headers: () => ({ Authorization: 'Bearer t0k' }) });
    await client.gene('HLA B/1');
    const [url, init] = fetch.mock.calls[0] as unknown as [string, RequestInit];
    expect(url).toBe('http://127.0.0.1:5000/genes/HLA%20B%2F1');
    expect(new Headers(init.headers).get('Authorization')).toBe('Bearer t0k');
  });

  it('waits for the address before sending anything', async () => {
    let release!: (base: string) => void;
    const slow: BackendAddress = { ...address, resolve: () => new Promise((r) => (release = r)) };
    const fetch = vi.fn(async () => Response.json({ ok: true }));
    const client = createClient({ address: slow, fetch, headers: () => ({}) });
    const pending = client.health();
    await Promise.resolve();
    expect(fetch).not.toHaveBeenCalled();
    release('/api');
    await pending;
    expect(fetch).toHaveBeenCalledWith('/api/health', expect.anything());
  });
});

describe('settings, the local engine and the data controls', () => {
  const client = (fetch: ReturnType<typeof vi.fn>) => createClient({ address, fetch, headers: () => ({ Authorization: 'Bearer t0k' }) });
  it.each([
    ['settings', [], 'GET', '/settings', null],
    ['saveSettings', [{ provider: 'local', model: 'qwen2.5:7b', local_base_url: 'http://127.0.0.1:11434/v1', local_model: 'm' }], 'POST', '/settings', { provider: 'local', model: 'qwen2.5:7b', local_base_url: 'http://127.0.0.1:11434/v1', local_model: 'm' }],
    ['localAiStatus', [], 'GET', '/local-ai/status', null],
    ['pullModel', [], 'POST', '/local-ai/pull', null],
    ['lock', [], 'POST', '/auth/lock', null],
    ['lockStatus', [], 'GET', '/auth/lock-status', null],
    ['changePassphrase', ['old passphrase', 'new passphrase'], 'POST', '/auth/change-passphrase', { passphrase: 'old passphrase', new_passphrase: 'new passphrase' }],
    ['deleteAllData', ['delete all my data'], 'POST', '/auth/delete-all-data', { confirm: 'delete all my data' }]
  ] as const)('%s sends %s %s with the bearer header and hands back the raw answer', async (op, args, method, path, body) => {
    const answer = new Response('{"detail":"wrong passphrase"}', { status: 401 });
    const fetch = vi.fn(async () => answer);
    const c = client(fetch) as unknown as Record<string, (...a: unknown[]) => Promise<Response>>;
    expect(await c[op](...args)).toBe(answer);
    const [url, init] = fetch.mock.calls[0] as unknown as [string, RequestInit];
    expect(url).toBe(`http://127.0.0.1:5000${path}`);
    expect(init.method ?? 'GET').toBe(method);
    expect(init.body == null ? null : JSON.parse(String(init.body))).toEqual(body);
    const headers = new Headers(init.headers);
    expect(headers.get('Authorization')).toBe('Bearer t0k');
    if (body) expect(headers.get('Content-Type')).toBe('application/json');
  });
});

describe('GET /variants query', () => {
  it.each([
    [{}, 'limit=200&offset=0'],
    [{ limit: 500, offset: 0, chrom: 'X', gene: 'APOE' }, 'limit=500&offset=0&chrom=X&gene=APOE'],
    [{ limit: 5000, annotatedOnly: true }, 'limit=5000&offset=0&annotated_only=true'],
    [{ chrom: null, gene: '' }, 'limit=200&offset=0']
  ])('%j → %s', (query, want) => {
    expect(variantsQuery(query)).toBe(want);
  });
});

describe('detailOf', () => {
  it.each([
    ['{"detail":"wrong passphrase"}', 'wrong passphrase'],
    ['{"detail":[{"msg":"field required"}]}', null],
    ['not json', null],
    ['{}', null]
  ])('%s → %j', async (body, want) => {
    expect(await detailOf(new Response(body, { status: 401 }))).toBe(want);
  });
});

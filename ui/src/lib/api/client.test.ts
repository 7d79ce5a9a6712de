import { describe, expect, it, vi } from 'vitest';
import { ApiError, UploadError, createClient, failureMessage, statusOf, variantsQuery, type UploadRequest } from './client';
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
  it("turns a refusal into an ApiError with the status and the service's sentence", async () => {
    const body = JSON.stringify({ detail: "rs1 not in user's genome" });
    const client = createClient({ address, fetch: answering(404, 'Not Found', body), headers: () => ({}) });
    const error = await client.variant('rs1').catch((e: unknown) => e);
    expect(error).toBeInstanceOf(ApiError);
    expect((error as ApiError).message).toBe("rs1 not in user's genome");
    expect(statusOf(error)).toBe(404);
  });

  it('words a bare status, and no answer at all, in a plain sentence', async () => {
    const bare = createClient({ address, fetch: answering(502, 'Bad Gateway', '<html>bad gateway</html>'), headers: () => ({}) });
    await expect(bare.summary()).rejects.toThrow('The request failed (the service answered HTTP 502).');
    const gone = createClient({
      address,
      fetch: vi.fn(async () => Promise.reject(new TypeError('Failed to fetch'))),
      headers: () => ({})
    });
    const error = await gone.summary().catch((e: unknown) => e);
    expect(error).toBeInstanceOf(ApiError);
    expect(statusOf(error)).toBe(0);
    expect((error as Error).message).toBe('The KESTO service did not answer.');
  });

  it('lets a call stopped through its signal reject as the fetch did', async () => {
    const controller = new AbortController();
    controller.abort();
    const abort = new DOMException('aborted', 'AbortError');
    const client = createClient({ address, fetch: vi.fn(async () => Promise.reject(abort)), headers: () => ({}) });
    await expect(client.synthesize('hi', 'af_heart', controller.signal)).rejects.toBe(abort);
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

  it('does not show a plain-text 500 body', async () => {
    const client = createClient({
      address,
      fetch: answering(500, 'Internal Server Error', 'Internal Server Error'),
      headers: () => ({})
    });
    await expect(client.summary()).rejects.toThrow('The request failed (the service answered HTTP 500).');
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
    const pending = client.summary();
    await Promise.resolve();
    expect(fetch).not.toHaveBeenCalled();
    release('/api');
    await pending;
    expect(fetch).toHaveBeenCalledWith('/api/summary', expect.anything());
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
    ['changePassphrase', ['old passphrase', 'new passphrase'], 'POST', '/auth/change-passphrase', { passphrase: 'old passphrase', new_passphrase: 'new passphrase' }],
    ['deleteAllData', ['delete all my data'], 'POST', '/auth/delete-all-data', { confirm: 'delete all my data' }]
  ] as const)('%s sends %s %s with the bearer header and fails with the service\'s sentence', async (op, args, method, path, body) => {
    const fetch = vi.fn(async () => new Response('{"detail":"wrong passphrase"}', { status: 401 }));
    const c = client(fetch) as unknown as Record<string, (...a: unknown[]) => Promise<unknown>>;
    const error = await c[op](...args).catch((e: unknown) => e);
    expect(error).toBeInstanceOf(ApiError);
    expect((error as ApiError).message).toBe('wrong passphrase');
    expect(statusOf(error)).toBe(401);
    const [url, init] = fetch.mock.calls[0] as unknown as [string, RequestInit];
    expect(url).toBe(`http://127.0.0.1:5000${path}`);
    expect(init.method ?? 'GET').toBe(method);
    expect(init.body == null ? null : JSON.parse(String(init.body))).toEqual(body);
    const headers = new Headers(init.headers);
    expect(headers.get('Authorization')).toBe('Bearer t0k');
    if (body) expect(headers.get('Content-Type')).toBe('application/json');
  });
});

describe('the lock state of the store', () => {
  it.each([
    ['lockStatus', [], 'GET', '/auth/lock-status', null],
    ['unlock', ['correct horse'], 'POST', '/auth/unlock', { passphrase: 'correct horse' }],
    ['enableEncryption', ['correct horse'], 'POST', '/auth/enable-encryption', { passphrase: 'correct horse' }]
  ] as const)('%s sends %s %s without the bearer header and hands back the answer', async (op, args, method, path, body) => {
    const fetch = vi.fn(async () => Response.json({ status: 'done' }));
    const c = createClient({ address, fetch, headers: () => ({ Authorization: 'Bearer t0k' }) }) as unknown as Record<
      string,
      (...a: unknown[]) => Promise<unknown>
    >;
    expect(await c[op](...args)).toEqual({ status: 'done' });
    const [url, init] = fetch.mock.calls[0] as unknown as [string, RequestInit];
    expect(url).toBe(`http://127.0.0.1:5000${path}`);
    expect(init.method ?? 'GET').toBe(method);
    expect(init.body == null ? null : JSON.parse(String(init.body))).toEqual(body);
    expect(new Headers(init.headers).get('Authorization')).toBeNull();
  });
});

describe('what a failure means', () => {
  it.each([
    [new ApiError(404, "rs1 not in user's genome"), 404],
    [new ApiError(500, 'gene not found in cache'), 500],
    [new ApiError(422, '404'), 422],
    [new TypeError('Failed to fetch'), 0],
    [new Error('404 Not Found'), 0]
  ])('%s → status %i', (error, status) => {
    expect(statusOf(error)).toBe(status);
  });
});

/** A scripted XMLHttpRequest: the test fires its events. */
class FakeUpload {
  status = 0;
  responseText = '';
  timeout = 0;
  opened: [string, string] | null = null;
  headers: Record<string, string> = {};
  body: unknown = null;
  aborted = false;
  upload: UploadRequest['upload'] = { onprogress: null, onload: null };
  onload: (() => void) | null = null;
  onerror: (() => void) | null = null;
  ontimeout: (() => void) | null = null;
  onabort: (() => void) | null = null;
  open(method: string, url: string) {
    this.opened = [method, url];
  }
  setRequestHeader(name: string, value: string) {
    this.headers[name] = value;
  }
  send(body: unknown) {
    this.body = body;
  }
  abort() {
    this.aborted = true;
    this.onabort?.();
  }
  answer(status: number, body: string) {
    this.status = status;
    this.responseText = body;
    this.onload?.();
  }
}

describe('genome upload', () => {
  function uploader() {
    const xhr = new FakeUpload();
    const client = createClient({
      address,
      fetch: vi.fn(),
      headers: () => ({ Authorization: 'Bearer t0k' }),
      uploadRequest: () => xhr as unknown as UploadRequest
    });
    return { xhr, client };
  }
  const file = new File(['rsid\tchromosome\n'], 'genome_1.txt');
  const sent = async (xhr: FakeUpload) => {
    await vi.waitFor(() => expect(xhr.body).not.toBeNull());
  };

  it('posts the file as "file" with the bearer header, reports progress and hands back the answer', async () => {
    const { xhr, client } = uploader();
    const progress: [number, number][] = [];
    const onSent = vi.fn();
    const pending = client.uploadGenome(file, { onProgress: (a, b) => progress.push([a, b]), onSent, timeoutMs: 1234 });
    await sent(xhr);
    expect(xhr.opened).toEqual(['POST', 'http://127.0.0.1:5000/upload/genome']);
    expect(xhr.headers).toEqual({ Authorization: 'Bearer t0k' });
    expect(xhr.timeout).toBe(1234);
    expect((xhr.body as FormData).get('file')).toBeInstanceOf(File);
    xhr.upload.onprogress?.({ lengthComputable: true, loaded: 5, total: 10 } as ProgressEvent);
    xhr.upload.onprogress?.({ lengthComputable: false, loaded: 7, total: 0 } as ProgressEvent);
    xhr.upload.onload?.();
    expect(progress).toEqual([[5, 10]]);
    expect(onSent).toHaveBeenCalledOnce();
    xhr.answer(200, '{"ok":true,"filename":"genome_1.txt","variants_inserted":3,"elapsed_ms":9}');
    expect(await pending).toMatchObject({ variants_inserted: 3 });
  });

  it.each([
    ['a refusal with a detail', (x: FakeUpload) => x.answer(400, '{"detail":"Unrecognised file format"}'), 'refused', 400, 'Unrecognised file format'],
    ['a body that is not JSON', (x: FakeUpload) => x.answer(200, '<html>'), 'refused', 200, 'Invalid response'],
    ['a lost connection', (x: FakeUpload) => x.onerror?.(), 'network', 0, 'The file could not be sent: the KESTO service did not answer.'],
    ['a time-out', (x: FakeUpload) => x.ontimeout?.(), 'timeout', 0, 'The file could not be sent: the KESTO service did not answer in time.']
  ])('%s ends it with an error', async (_, fire, kind, status, message) => {
    const { xhr, client } = uploader();
    const pending = client.uploadGenome(file);
    await sent(xhr);
    fire(xhr);
    const error = await pending.catch((e: unknown) => e);
    expect(error).toBeInstanceOf(UploadError);
    expect(error).toMatchObject({ kind, status, message });
  });

  it('an abort through the signal stops the request and ends it with an error', async () => {
    const { xhr, client } = uploader();
    const stop = new AbortController();
    const pending = client.uploadGenome(file, { signal: stop.signal });
    await sent(xhr);
    stop.abort();
    expect(xhr.aborted).toBe(true);
    await expect(pending).rejects.toMatchObject({ kind: 'aborted' });
  });

  it('a signal aborted before the address is known sends nothing', async () => {
    const { xhr, client } = uploader();
    const stop = new AbortController();
    stop.abort();
    await expect(client.uploadGenome(file, { signal: stop.signal })).rejects.toMatchObject({ kind: 'aborted' });
    expect(xhr.opened).toBeNull();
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

describe('the sentence of a failure', () => {
  it.each([
    [401, '{"detail":"wrong passphrase"}', 'wrong passphrase'],
    [422, '{"detail":[{"msg":"field required"}]}', 'The request failed (the service answered HTTP 422).'],
    [500, 'not json', 'The request failed (the service answered HTTP 500).'],
    [503, '{}', 'The request failed (the service answered HTTP 503).'],
    [0, '', 'The KESTO service did not answer.']
  ])('%i %s → %s', (status, body, want) => {
    expect(failureMessage(status, body)).toBe(want);
  });
});

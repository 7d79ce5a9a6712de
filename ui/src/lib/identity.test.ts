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

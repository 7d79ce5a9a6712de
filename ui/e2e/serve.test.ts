// The `make serve` proxy in front of a real sidecar: it drops the Origin and rewrites the Host it
// forwards, so it must refuse what the sidecar would have refused itself — a request made to
// another name (DNS rebinding) or sent by another web page — and such a request changes nothing.

import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import http from 'node:http';
import net from 'node:net';
import { rmSync } from 'node:fs';
import { makeHome, startSidecar, startUi, stopCleanly, type Sidecar, type UiServer } from './harness';

let home: string;
let ui: UiServer;
let sidecar: Sidecar;
let port: number;

beforeAll(async () => {
  home = makeHome();
  ui = await startUi();
  sidecar = await startSidecar(home);
  ui.setBackend(sidecar.url);
  port = Number(new URL(ui.url).port);
});

afterAll(async () => {
  await ui?.close();
  if (sidecar) await stopCleanly(sidecar);
  rmSync(home, { recursive: true, force: true });
});

interface Answer {
  status: number;
  body: string;
}

/** A request to the proxy with exactly these headers (Host included). */
function send(method: string, path: string, headers: Record<string, string>, body = ''): Promise<Answer> {
  return new Promise((resolve, reject) => {
    const req = http.request(
      { hostname: '127.0.0.1', port, method, path, headers: { ...headers, 'Content-Length': Buffer.byteLength(body) }, setHost: false },
      (res) => {
        let text = '';
        res.on('data', (c) => (text += c));
        res.on('end', () => resolve({ status: res.statusCode ?? 0, body: text }));
      }
    );
    req.on('error', reject);
    req.end(body);
  });
}

const own = () => ({ Host: `127.0.0.1:${port}` });

function exportUpload(): { body: string; type: string } {
  const boundary = 'kesto-forged-boundary';
  const text = '# rsid\tchromosome\tposition\tgenotype\nrs4477212\t1\t82154\tAA\nrs3094315\t1\t752566\tAG\n';
  const body =
    `--${boundary}\r\nContent-Disposition: form-data; name="file"; filename="genome.txt"\r\n` +
    `Content-Type: text/plain\r\n\r\n${text}\r\n--${boundary}--\r\n`;
  return { body, type: `multipart/form-data; boundary=${boundary}` };
}

describe('the serve proxy', () => {
  it('forwards the page’s own requests, with and without an Origin', async () => {
    expect((await send('GET', '/api/health', own())).status).toBe(200);
    expect((await send('GET', '/api/health', { Host: `localhost:${port}` })).status).toBe(200);
    const settings = await send(
      'POST',
      '/api/settings',
      { ...own(), Origin: `http://127.0.0.1:${port}`, 'Content-Type': 'application/json' },
      JSON.stringify({ provider: 'local' })
    );
    expect(settings.status).toBe(200);
  });

  // Headers are functions: the proxy's port is known only once it listens. A request without a
  // Host is refused by Node's HTTP server itself (400) before the proxy sees it.
  const forged: [string, () => Record<string, string>, number][] = [
    ['a rebound DNS name', () => ({ Host: `rebound.evil.test:${port}` }), 403],
    ['the right name on another port', () => ({ Host: '127.0.0.1:1' }), 403],
    ['no Host at all', () => ({}), 400],
    ['another web page', () => ({ Host: `127.0.0.1:${port}`, Origin: 'https://evil.example' }), 403],
    ['an opaque origin', () => ({ Host: `127.0.0.1:${port}`, Origin: 'null' }), 403],
    ['a page on another port of this machine', () => ({ Host: `127.0.0.1:${port}`, Origin: 'http://127.0.0.1:1' }), 403]
  ];

  it.each(forged)('refuses %s and changes nothing', async (_name, headersOf, status) => {
    const headers = headersOf();
    const upload = exportUpload();
    const refusedUpload = await send('POST', '/api/upload/genome', { ...headers, 'Content-Type': upload.type }, upload.body);
    expect(refusedUpload.status).toBe(status);
    if (status === 403) expect(JSON.parse(refusedUpload.body).detail).toMatch(/^Forbidden: /);
    const refusedSettings = await send(
      'POST',
      '/api/settings',
      { ...headers, 'Content-Type': 'application/json' },
      JSON.stringify({ provider: 'openai' })
    );
    expect(refusedSettings.status).toBe(status);
    expect((await send('POST', '/api/auth/lock', headers)).status).toBe(status);

    // Nothing reached the sidecar: no genome, the provider as it was.
    const summary = JSON.parse((await send('GET', '/api/summary', own())).body);
    expect(summary.variant_count ?? 0).toBe(0);
    const settings = JSON.parse((await send('GET', '/api/settings', own())).body);
    expect(settings.provider).toBe('local');
  });

  it('joins the voice socket to the sidecar, with the same checks', async () => {
    expect(await voiceSocket(own())).toEqual({ status: 101, answer: { committed: '', interim: '', final: true } });
    expect((await voiceSocket({ Host: `127.0.0.1:${port}`, Origin: `http://127.0.0.1:${port}` })).status).toBe(101);
    expect((await voiceSocket({ Host: `127.0.0.1:${port}`, Origin: 'https://evil.example' })).status).toBe(403);
    expect((await voiceSocket({ Host: `rebound.evil.test:${port}` })).status).toBe(403);
  });
});

/** A masked client text frame. */
function frame(text: string): Buffer {
  const payload = Buffer.from(text);
  const mask = Buffer.from([1, 2, 3, 4]);
  return Buffer.concat([Buffer.from([0x81, 0x80 | payload.length]), mask, payload.map((b, i) => b ^ mask[i % 4])]);
}

/**
 * Opens /voice-ws through the proxy with these headers; when the upgrade is accepted, sends the
 * identity and "finalize" and returns the first answer.
 */
function voiceSocket(headers: Record<string, string>): Promise<{ status: number; answer?: unknown }> {
  return new Promise((resolve, reject) => {
    const socket = net.connect(port, '127.0.0.1');
    let data = Buffer.alloc(0);
    let status = 0;
    const fail = setTimeout(() => {
      socket.destroy();
      reject(new Error('no answer'));
    }, 10_000);
    const done = (result: { status: number; answer?: unknown }) => {
      clearTimeout(fail);
      socket.destroy();
      resolve(result);
    };
    socket.on('connect', () => {
      const lines = ['GET /voice-ws HTTP/1.1', 'Upgrade: websocket', 'Connection: Upgrade', 'Sec-WebSocket-Version: 13', 'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=='];
      for (const [name, value] of Object.entries(headers)) lines.push(`${name}: ${value}`);
      socket.write(`${lines.join('\r\n')}\r\n\r\n`);
    });
    socket.on('data', (chunk) => {
      data = Buffer.concat([data, chunk]);
      if (!status) {
        const end = data.indexOf('\r\n\r\n');
        if (end < 0) return;
        status = Number(/^HTTP\/1\.1 (\d+)/.exec(data.subarray(0, end).toString())?.[1] ?? 0);
        data = data.subarray(end + 4);
        if (status !== 101) return done({ status });
        socket.write(Buffer.concat([frame('{"token": null}'), frame('{"type": "finalize"}')]));
      }
      if (data.length >= 2 && data.length >= 2 + (data[1] & 0x7f)) {
        done({ status, answer: JSON.parse(data.subarray(2, 2 + (data[1] & 0x7f)).toString()) });
      }
    });
    socket.on('error', reject);
  });
}

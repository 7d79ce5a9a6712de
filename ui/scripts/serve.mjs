#!/usr/bin/env node
// The built UI in an ordinary browser: serves ui/build the way the hosted web app is served (files,
// then the 200.html fallback) and forwards /api/* (and the voice socket /voice-ws) to a kesto-sidecar
// on this machine. The sidecar
// only answers loopback Host names and refuses foreign Origins, so the proxy rewrites Host and drops
// Origin; the page itself is same-origin with this server. Since the sidecar can no longer tell a
// forged request from the page's own, the proxy makes the same checks first: an /api request whose
// Host is not this server's address, or whose Origin (when sent) is not this server's own origin,
// is refused with 403 and never forwarded. Another web page open in the same browser can therefore
// not post to the sidecar through the proxy, nor reach it through a rebound DNS name.
//
//   node scripts/serve.mjs [--port 8000] [--host 127.0.0.1] [--backend http://127.0.0.1:PORT]
//                          [--sidecar path/to/kesto-sidecar] [--root path/to/build]
//
// Without --backend it starts the sidecar itself (with the caller's HOME, so ~/.kesto is the data
// folder) and stops it on exit.

import { spawn } from 'node:child_process';
import { createReadStream, existsSync, statSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json',
  '.webmanifest': 'application/manifest+json',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.jpg': 'image/jpeg',
  '.ico': 'image/x-icon',
  '.woff': 'font/woff',
  '.woff2': 'font/woff2',
  '.txt': 'text/plain; charset=utf-8'
};

/** A file under root for the URL path (path, path.html, path/index.html), or null. */
function lookup(root, urlPath) {
  let decoded;
  try {
    decoded = decodeURIComponent(urlPath);
  } catch {
    return null;
  }
  if (decoded.includes('\0')) return null;
  const base = path.resolve(root, `.${path.posix.normalize(`/${decoded}`)}`);
  // normalize() above already removed "..", this keeps any other trick inside the root
  if (base !== root && !base.startsWith(root + path.sep)) return null;
  for (const candidate of [base, `${base}.html`, path.join(base, 'index.html')]) {
    try {
      if (statSync(candidate).isFile()) return candidate;
    } catch {
      // next candidate
    }
  }
  return null;
}

function sendFile(res, file, method) {
  const type = TYPES[path.extname(file).toLowerCase()] ?? 'application/octet-stream';
  const immutable = file.includes(`${path.sep}_app${path.sep}immutable${path.sep}`);
  res.writeHead(200, {
    'Content-Type': type,
    'Content-Length': statSync(file).size,
    'Cache-Control': immutable ? 'public, max-age=31536000, immutable' : 'no-cache',
    'X-Content-Type-Options': 'nosniff'
  });
  if (method === 'HEAD') return res.end();
  createReadStream(file).pipe(res);
}

function proxy(req, res, backend) {
  const target = new URL(typeof backend === 'function' ? backend() : backend);
  const headers = { ...req.headers };
  delete headers.origin;
  delete headers.host;
  headers.host = target.host;
  const upstream = http.request(
    {
      host: target.hostname,
      port: target.port,
      method: req.method,
      path: req.url.replace(/^\/api(?=\/|\?|$)/, '') || '/',
      headers
    },
    (answer) => {
      res.writeHead(answer.statusCode ?? 502, answer.statusMessage, answer.headers);
      answer.pipe(res);
    }
  );
  upstream.on('error', (err) => {
    if (!res.headersSent) res.writeHead(502, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify({ detail: `backend unreachable: ${err.message}` }));
  });
  req.pipe(upstream);
}

/**
 * The voice socket: a WebSocket upgrade of /voice-ws goes to the sidecar's /voice/stream, with the
 * same Host and Origin handling as /api. After the handshake the two connections are joined.
 */
function proxyVoiceSocket(req, socket, head, backend) {
  const target = new URL(typeof backend === 'function' ? backend() : backend);
  const upstream = net.connect(Number(target.port), target.hostname, () => {
    const lines = [`GET /voice/stream HTTP/1.1`, `Host: ${target.host}`];
    for (let i = 0; i < req.rawHeaders.length; i += 2) {
      const name = req.rawHeaders[i];
      if (/^(host|origin)$/i.test(name)) continue;
      lines.push(`${name}: ${req.rawHeaders[i + 1]}`);
    }
    upstream.write(`${lines.join('\r\n')}\r\n\r\n`);
    if (head.length) upstream.write(head);
    upstream.pipe(socket);
    socket.pipe(upstream);
  });
  upstream.on('error', () => socket.destroy());
  socket.on('error', () => upstream.destroy());
  socket.on('close', () => upstream.destroy());
  upstream.on('close', () => socket.destroy());
}

const LOOPBACK_NAMES = ['127.0.0.1', 'localhost', '[::1]'];

/**
 * The Host values this server answers /api under: its own address and port, and for a loopback
 * address the other loopback names with the same port.
 */
export function servedHosts(host, port) {
  const name = host.includes(':') && !host.startsWith('[') ? `[${host}]` : host;
  // A wildcard address has no name of its own: the page is opened on this machine.
  const loopback = LOOPBACK_NAMES.includes(name) || name === '0.0.0.0' || name === '[::]';
  const names = loopback ? LOOPBACK_NAMES : [name];
  return new Set(names.map((n) => `${n}:${port}`.toLowerCase()));
}

/** Why an /api request must not be forwarded, or null when it may. */
export function refusal(headers, hosts) {
  const host = (headers.host ?? '').toLowerCase();
  if (!hosts.has(host)) return 'Forbidden: this address only serves requests made to itself';
  const origin = headers.origin;
  if (origin !== undefined && !hosts.has(originHost(origin))) {
    return 'Forbidden: requests from other web pages are not accepted';
  }
  return null;
}

function originHost(origin) {
  try {
    const url = new URL(origin);
    return url.protocol === 'http:' ? url.host.toLowerCase() : '';
  } catch {
    return ''; // "null" and anything else that is no origin of ours
  }
}

/** Starts the server; resolves with { server, url }. `backend` is a URL or a function giving one. */
export function startServer({ root, backend, port = 0, host = '127.0.0.1' }) {
  const absRoot = path.resolve(root);
  const fallback = path.join(absRoot, '200.html');
  let hosts = new Set();
  const server = http.createServer((req, res) => {
    const url = new URL(req.url ?? '/', 'http://localhost');
    if (url.pathname === '/api' || url.pathname.startsWith('/api/')) {
      const refused = refusal(req.headers, hosts);
      if (refused) {
        req.resume();
        res.writeHead(403, { 'Content-Type': 'application/json' });
        return res.end(JSON.stringify({ detail: refused }));
      }
      return proxy(req, res, backend);
    }
    if (req.method !== 'GET' && req.method !== 'HEAD') {
      res.writeHead(405, { Allow: 'GET, HEAD' });
      return res.end();
    }
    const file = lookup(absRoot, url.pathname);
    if (file) return sendFile(res, file, req.method);
    if (url.pathname.startsWith('/_app/')) {
      res.writeHead(404, { 'Content-Type': 'text/plain' });
      return res.end('not found');
    }
    return sendFile(res, fallback, req.method);
  });
  server.on('upgrade', (req, socket, head) => {
    const url = new URL(req.url ?? '/', 'http://localhost');
    const refused = url.pathname === '/voice-ws' ? refusal(req.headers, hosts) : 'Not Found';
    if (refused) {
      const status = refused === 'Not Found' ? '404 Not Found' : '403 Forbidden';
      socket.end(`HTTP/1.1 ${status}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n`);
      return;
    }
    proxyVoiceSocket(req, socket, head, backend);
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, host, () => {
      const address = /** @type {import('node:net').AddressInfo} */ (server.address());
      hosts = servedHosts(host, address.port);
      resolve({ server, url: `http://${host}:${address.port}` });
    });
  });
}

/**
 * Starts a sidecar and resolves with { child, url } once it has announced its port.
 * @param {string} bin
 * @param {NodeJS.ProcessEnv} [env]
 * @param {{ quiet?: boolean, cwd?: string }} [options]
 */
export function startSidecar(bin, env = process.env, { quiet = false, cwd = undefined } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(bin, [], { env, cwd, stdio: ['ignore', 'pipe', quiet ? 'ignore' : 'inherit'] });
    const lines = readline.createInterface({ input: child.stdout });
    const timer = setTimeout(() => reject(new Error('the sidecar did not announce its port')), 60_000);
    child.once('error', (err) => {
      clearTimeout(timer);
      reject(err);
    });
    child.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`the sidecar ended (status ${code}) before announcing its port`));
    });
    lines.once('line', (line) => {
      clearTimeout(timer);
      const match = /^KESTO_PORT=(\d+)$/.exec(line.trim());
      if (!match) return reject(new Error(`unexpected first line from the sidecar: ${line}`));
      resolve({ child, url: `http://127.0.0.1:${match[1]}` });
    });
  });
}

function parseArgs(argv) {
  const args = {};
  for (let i = 0; i < argv.length; i++) {
    const name = argv[i];
    if (!name.startsWith('--')) throw new Error(`unexpected argument ${name}`);
    const value = argv[i + 1];
    if (value === undefined) throw new Error(`${name} needs a value`);
    args[name.slice(2)] = value;
    i++;
  }
  return args;
}

async function main() {
  const args = parseArgs(process.argv.slice(2));
  const root = path.resolve(args.root ?? path.join(here, '..', 'build'));
  if (!existsSync(path.join(root, '200.html'))) {
    throw new Error(`no built UI in ${root} (run "npm run build" in ui/, or "make serve")`);
  }
  let backend = args.backend;
  let child = null;
  if (!backend) {
    const repo = path.join(here, '..', '..');
    const bin =
      args.sidecar ??
      [path.join(repo, 'build', 'bin', 'kesto-sidecar'), path.join(repo, 'build-asan', 'bin', 'kesto-sidecar')].find(
        existsSync
      );
    if (!bin) throw new Error('no kesto-sidecar found; pass --sidecar or --backend');
    ({ child, url: backend } = await startSidecar(bin));
    console.log(`kesto-sidecar started at ${backend} (data in ~/.kesto)`);
  }
  const { url } = await startServer({
    root,
    backend,
    port: Number(args.port ?? 8000),
    host: args.host ?? '127.0.0.1'
  });
  console.log(`KESTO is served at ${url}/ — open it in a browser (Ctrl-C stops)`);
  const stop = () => {
    if (child && child.exitCode === null) child.kill('SIGTERM');
    process.exit(0);
  };
  process.on('SIGINT', stop);
  process.on('SIGTERM', stop);
  child?.on('exit', (code) => {
    console.error(`kesto-sidecar ended (status ${code})`);
    process.exit(1);
  });
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  main().catch((err) => {
    console.error(`serve: ${err.message}`);
    process.exit(1);
  });
}

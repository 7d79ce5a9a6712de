// Stand-ins for the two outside services the settings and sign-in screens reach: the local model
// server's own API (its model list and its streaming download), which the sidecar relays, and the
// hosted identity service's HTTP API, which the sign-in screen talks to directly. Both listen on
// 127.0.0.1, speak the services' wire formats, are scripted per request and record what they got.

import http from 'node:http';
import net from 'node:net';
import { randomBytes } from 'node:crypto';

async function readBody(req: http.IncomingMessage): Promise<string> {
  const chunks: Buffer[] = [];
  for await (const c of req) chunks.push(c as Buffer);
  return Buffer.concat(chunks).toString('utf8');
}

/** A port that was free a moment ago. */
async function freePort(): Promise<number> {
  const probe = net.createServer();
  await new Promise<void>((r) => probe.listen(0, '127.0.0.1', r));
  const port = (probe.address() as net.AddressInfo).port;
  await new Promise((r) => probe.close(r));
  return port;
}

// --- the local model server --------------------------------------------------------------------------

/** One line of a scripted download, or a pause until the promise settles. */
export type PullLine = Record<string, unknown> | { wait: Promise<unknown> };

/** The answer to one POST /api/pull. */
export interface PullScript {
  /** Newline-delimited JSON progress lines of a 200 answer. */
  lines?: PullLine[];
  /** Refuse with this status and body instead. */
  status?: number;
  body?: string;
}

export interface ModelServer {
  /** The OpenAI-compatible base the backend is configured with (`local_base_url`). */
  url: string;
  /** Installed model names, as GET /api/tags lists them; a successful download adds its model. */
  models: string[];
  /** Bodies of the POST /api/pull requests, in order. */
  pulls: Record<string, unknown>[];
  /** "METHOD path" of every request, in order. */
  paths: string[];
  /** Bodies of the chat-completions requests, in order. */
  chats: Record<string, unknown>[];
  /** What every chat completion answers, streamed in a few pieces. */
  answer: string;
  scriptPull(...scripts: PullScript[]): void;
  /** Starts answering on the port (it does not listen at first: a server that is still starting). */
  listen(): Promise<void>;
  /** Stops answering; connections still open are cut. */
  close(): Promise<void>;
}

/**
 * The model server: its native API, GET /api/tags → {"models":[{"name":...}]}; POST /api/pull with
 * {"model","stream":true} → 200 and one JSON object per line as the download goes (a line with
 * `error` when it fails on the way), or an error status with {"error": text}; and its OpenAI-compatible chat completions, which answer
 * once the model is there.
 */
export async function startModelServer(): Promise<ModelServer> {
  const port = await freePort();
  const queue: PullScript[] = [];
  const sockets = new Set<net.Socket>();
  let server: http.Server | null = null;
  const self: ModelServer = {
    url: `http://127.0.0.1:${port}/v1`,
    models: [],
    pulls: [],
    paths: [],
    chats: [],
    answer: 'The local engine answers from this computer.',
    scriptPull: (...scripts) => void queue.push(...scripts),
    async listen() {
      if (server) return;
      server = http.createServer(handle);
      server.on('connection', (s) => {
        sockets.add(s);
        s.on('close', () => sockets.delete(s));
      });
      await new Promise<void>((r) => server!.listen(port, '127.0.0.1', r));
    },
    async close() {
      const s = server;
      server = null;
      if (!s) return;
      for (const socket of sockets) socket.destroy();
      await new Promise((r) => s.close(r));
    }
  };

  async function handle(req: http.IncomingMessage, res: http.ServerResponse) {
    const text = await readBody(req);
    self.paths.push(`${req.method} ${req.url}`);
    const json = (status: number, body: unknown) => {
      res.writeHead(status, { 'Content-Type': 'application/json; charset=utf-8' });
      res.end(JSON.stringify(body));
    };
    if (req.method === 'GET' && req.url === '/api/tags') {
      return json(200, {
        models: self.models.map((name) => ({
          name,
          model: name,
          modified_at: '2026-12-01T10:00:00Z',
          size: 4683087332,
          digest: '845dbda0ea48ed749caafd9e6037047aa19acfcfd82e704d7ca97d631a0b697e',
          details: { format: 'gguf', family: 'qwen2', parameter_size: '7.6B', quantization_level: 'Q4_K_M' }
        }))
      });
    }
    if (req.method === 'POST' && req.url === '/api/pull') {
      let body: Record<string, unknown>;
      try {
        body = JSON.parse(text) as Record<string, unknown>;
      } catch {
        return json(400, { error: 'invalid request body' });
      }
      self.pulls.push(body);
      const script = queue.shift() ?? { status: 500, body: JSON.stringify({ error: 'no download scripted' }) };
      if (script.status) {
        res.writeHead(script.status, { 'Content-Type': 'application/json; charset=utf-8' });
        return res.end(script.body ?? '');
      }
      res.writeHead(200, { 'Content-Type': 'application/x-ndjson' });
      let succeeded = false;
      for (const line of script.lines ?? []) {
        if (res.destroyed) return;
        if ('wait' in line) {
          await line.wait;
          continue;
        }
        if (line.status === 'success') succeeded = true;
        res.write(`${JSON.stringify(line)}\n`);
      }
      if (succeeded && typeof body.model === 'string' && !self.models.includes(body.model)) self.models.push(body.model);
      return res.end();
    }
    if (req.method === 'POST' && req.url === '/v1/chat/completions') {
      // the OpenAI-compatible endpoint: server-sent chunks, the finish reason last, then [DONE]
      const body = JSON.parse(text) as Record<string, unknown>;
      self.chats.push(body);
      if (!self.models.some((m) => m.split(':')[0] === String(body.model).split(':')[0])) {
        return json(404, { error: { message: `model "${String(body.model)}" not found, try pulling it first`, type: 'api_error' } });
      }
      res.writeHead(200, { 'Content-Type': 'text/event-stream' });
      const chunk = (delta: Record<string, unknown>, finish: string | null = null) =>
        res.write(`data: ${JSON.stringify({ id: 'chatcmpl-1', object: 'chat.completion.chunk', model: body.model, choices: [{ index: 0, delta, finish_reason: finish }] })}\n\n`);
      chunk({ role: 'assistant', content: '' });
      for (const piece of self.answer.match(/.{1,12}/gs) ?? []) chunk({ content: piece });
      chunk({}, 'stop');
      return res.end('data: [DONE]\n\n');
    }
    json(404, { error: 'not found' });
  }

  return self;
}

/** The progress lines of a whole download of one layer, as the model server sends them. */
export function downloadLines(total: number, steps: number[], hold?: { at: number; wait: Promise<unknown> }): PullLine[] {
  const digest = 'sha256:2bada8a7450677000f678be90653b85d364de7db25eb5ea54136ada5f3933730';
  const lines: PullLine[] = [{ status: 'pulling manifest' }];
  steps.forEach((completed, i) => {
    lines.push({ status: 'pulling 2bada8a74506', digest, total, completed });
    if (hold && hold.at === i) lines.push({ wait: hold.wait });
  });
  lines.push({ status: 'verifying sha256 digest' }, { status: 'writing manifest' }, { status: 'success' });
  return lines;
}

// --- the hosted identity service ---------------------------------------------------------------------

export interface IdentityRequest {
  method: string;
  path: string;
  query: Record<string, string>;
  authorization: string | null;
  apikey: string | null;
  body: Record<string, unknown> | null;
}

/** An e-mail the service "sent": what it was for and the link in it. */
export interface Mail {
  to: string;
  kind: 'signup' | 'recovery';
  link: string;
}

export interface IdentityService {
  url: string;
  key: string;
  requests: IdentityRequest[];
  mails: Mail[];
  /** Every token the service handed out, so a test can look for them where they must not be. */
  issued: string[];
  addUser(email: string, password: string): void;
  close(): Promise<void>;
}

interface User {
  id: string;
  email: string;
  password: string;
  confirmed: boolean;
}

/**
 * The identity service's auth API under /auth/v1 (password grant, refresh grant, sign-up, recovery,
 * the e-mail links' /verify redirect with the session in the fragment, the user read and update) and
 * the "content" table under /rest/v1, with the cross-origin answers a browser page needs. Refusals
 * carry {"code","error_code","msg"} as the service's API does.
 */
export async function startIdentityService(options: { key?: string } = {}): Promise<IdentityService> {
  const key = options.key ?? 'anon-test-key';
  const users = new Map<string, User>();
  const access = new Map<string, string>(); // token → user id
  const refresh = new Map<string, string>();
  const links = new Map<string, { userId: string; kind: Mail['kind'] }>();
  const sockets = new Set<net.Socket>();
  const token = (prefix: string) => `${prefix}-${randomBytes(18).toString('base64url')}`;

  const service: IdentityService = {
    url: '',
    key,
    requests: [],
    mails: [],
    issued: [],
    addUser(email, password) {
      users.set(email, { id: randomBytes(8).toString('hex'), email, password, confirmed: true });
    },
    close: () =>
      new Promise((r) => {
        for (const s of sockets) s.destroy();
        server.close(() => r());
      })
  };

  const userById = (id: string) => [...users.values()].find((u) => u.id === id);
  const publicUser = (u: User) => ({
    id: u.id,
    aud: 'authenticated',
    role: 'authenticated',
    email: u.email,
    email_confirmed_at: u.confirmed ? '2026-12-14T12:00:00Z' : null,
    app_metadata: { provider: 'email', providers: ['email'] },
    user_metadata: {}
  });
  function session(u: User) {
    const a = token('access');
    const r = token('refresh');
    access.set(a, u.id);
    refresh.set(r, u.id);
    service.issued.push(a, r);
    return { access_token: a, token_type: 'bearer', expires_in: 3600, expires_at: Math.floor(Date.now() / 1000) + 3600, refresh_token: r, user: publicUser(u) };
  }
  function mail(u: User, kind: Mail['kind'], redirectTo: string) {
    const t = token('link');
    links.set(t, { userId: u.id, kind });
    const query = new URLSearchParams({ token: t, type: kind, redirect_to: redirectTo });
    service.mails.push({ to: u.email, kind, link: `${service.url}/auth/v1/verify?${query}` });
  }

  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url ?? '/', 'http://standin');
    const cors = {
      'Access-Control-Allow-Origin': '*',
      'Access-Control-Allow-Headers': 'authorization, apikey, content-type, x-client-info',
      'Access-Control-Allow-Methods': 'GET, POST, PUT, DELETE, OPTIONS'
    };
    if (req.method === 'OPTIONS') {
      res.writeHead(204, cors);
      return res.end();
    }
    const text = await readBody(req);
    let body: Record<string, unknown> | null = null;
    try {
      body = text ? (JSON.parse(text) as Record<string, unknown>) : null;
    } catch {
      body = null;
    }
    service.requests.push({
      method: req.method ?? '',
      path: url.pathname,
      query: Object.fromEntries(url.searchParams),
      authorization: req.headers.authorization ?? null,
      apikey: (req.headers.apikey as string | undefined) ?? null,
      body
    });
    const json = (status: number, answer: unknown) => {
      res.writeHead(status, { ...cors, 'Content-Type': 'application/json' });
      res.end(JSON.stringify(answer));
    };
    const refuse = (status: number, code: string, msg: string) => json(status, { code: status, error_code: code, msg });
    const route = `${req.method} ${url.pathname}`;

    // The e-mail links are opened by the browser itself, without the key.
    if (route === 'GET /auth/v1/verify') {
      const link = links.get(url.searchParams.get('token') ?? '');
      const back = url.searchParams.get('redirect_to') ?? '';
      links.delete(url.searchParams.get('token') ?? '');
      const user = link && userById(link.userId);
      let fragment: URLSearchParams;
      if (!user) {
        fragment = new URLSearchParams({ error: 'access_denied', error_code: 'otp_expired', error_description: 'Email link is invalid or has expired' });
      } else {
        user.confirmed = true;
        const s = session(user);
        fragment = new URLSearchParams({
          access_token: s.access_token,
          expires_at: String(s.expires_at),
          expires_in: String(s.expires_in),
          refresh_token: s.refresh_token,
          token_type: 'bearer',
          type: link.kind
        });
      }
      res.writeHead(303, { Location: `${back}#${fragment}` });
      return res.end();
    }

    if (req.headers.apikey !== key) return json(401, { message: 'Invalid API key', hint: 'Double check your Supabase `anon` or `service_role` API key.' });
    const bearerUser = () => {
      const t = /^Bearer (.+)$/.exec(req.headers.authorization ?? '')?.[1] ?? '';
      const id = access.get(t);
      return id ? userById(id) : undefined;
    };
    const email = typeof body?.email === 'string' ? body.email : '';
    const password = typeof body?.password === 'string' ? body.password : '';

    switch (route) {
      case 'POST /auth/v1/token': {
        const grant = url.searchParams.get('grant_type');
        if (grant === 'password') {
          const user = users.get(email);
          if (!user || user.password !== password) return refuse(400, 'invalid_credentials', 'Invalid login credentials');
          if (!user.confirmed) return refuse(400, 'email_not_confirmed', 'Email not confirmed');
          return json(200, session(user));
        }
        if (grant === 'refresh_token') {
          const id = refresh.get(String(body?.refresh_token ?? ''));
          refresh.delete(String(body?.refresh_token ?? ''));
          const user = id ? userById(id) : undefined;
          if (!user) return refuse(400, 'refresh_token_not_found', 'Invalid Refresh Token: Refresh Token Not Found');
          return json(200, session(user));
        }
        return refuse(400, 'validation_failed', 'unsupported_grant_type');
      }
      case 'POST /auth/v1/signup': {
        if (!email) return refuse(400, 'validation_failed', 'To signup, please provide your email');
        if (password.length < 6) return refuse(422, 'weak_password', 'Password should be at least 6 characters.');
        if (users.has(email)) return refuse(422, 'user_already_exists', 'User already registered');
        const user: User = { id: randomBytes(8).toString('hex'), email, password, confirmed: false };
        users.set(email, user);
        mail(user, 'signup', url.searchParams.get('redirect_to') ?? '');
        return json(200, { ...publicUser(user), confirmation_sent_at: new Date().toISOString() });
      }
      case 'POST /auth/v1/recover': {
        const user = users.get(email);
        // the answer is the same whether or not the address is known
        if (user) mail(user, 'recovery', url.searchParams.get('redirect_to') ?? '');
        return json(200, {});
      }
      case 'GET /auth/v1/user':
      case 'PUT /auth/v1/user': {
        const user = bearerUser();
        if (!user) return refuse(403, 'bad_jwt', 'invalid JWT: unable to parse or verify signature, token is malformed');
        if (req.method === 'PUT' && password) {
          if (password.length < 6) return refuse(422, 'weak_password', 'Password should be at least 6 characters.');
          if (password === user.password) return refuse(422, 'same_password', 'New password should be different from the old password.');
          user.password = password;
        }
        return json(200, publicUser(user));
      }
      case 'GET /rest/v1/content':
        return json(200, []);
      default:
        return json(404, { code: 404, error_code: 'not_found', msg: 'Not found' });
    }
  });
  server.on('connection', (s) => {
    sockets.add(s);
    s.on('close', () => sockets.delete(s));
  });
  await new Promise<void>((r) => server.listen(0, '127.0.0.1', r));
  service.url = `http://127.0.0.1:${(server.address() as net.AddressInfo).port}`;
  return service;
}

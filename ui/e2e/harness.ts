// The browser suite's parts: the real kesto-sidecar on a temporary HOME, a stand-in SNPedia, the
// built UI served locally, and Debian's Chromium driven through playwright-core. The page runs as it
// does inside the desktop shell: a stand-in for the shell's bridge answers get_backend_port, and the
// page talks to the sidecar directly (the sidecar is told to accept the test server's origin, as it
// accepts the shell's).

import { execFileSync, spawn, type ChildProcess } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync, existsSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import { gzipSync } from 'node:zlib';
import { chromium, type BrowserContext, type Page, type Request } from 'playwright-core';
// @ts-expect-error plain JavaScript module without type declarations
import { startServer } from '../scripts/serve.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
export const UI_ROOT = path.resolve(here, '..');
export const REPO_ROOT = path.resolve(UI_ROOT, '..');
export const BIN_DIR = path.resolve(process.env.KESTO_BIN_DIR ?? path.join(REPO_ROOT, 'build-asan', 'bin'));
export const ARTIFACTS = path.resolve(process.env.KESTO_ARTIFACTS ?? path.join(REPO_ROOT, 'artifacts'));

export function tempDir(prefix: string): string {
  return mkdtempSync(path.join(os.tmpdir(), prefix));
}

// --- reference gene table -----------------------------------------------------------------------

/** Genes of the synthetic refGene table the suite puts in the data folder (GRCh37, zero-based starts). */
export const TEST_GENES: [symbol: string, chrom: string, strand: '+' | '-', start: number, end: number][] = [
  ['APOE', 'chr19', '+', 45409038, 45412650],
  ['MTHFR', 'chr1', '-', 11845779, 11866160],
  ['COMT', 'chr22', '+', 19929262, 19957498],
  ['BDNF', 'chr11', '-', 27676439, 27743605],
  ['DRD2', 'chr11', '-', 113280317, 113346413],
  ['MAOA', 'chrX', '+', 43515408, 43606068],
  ['FOXO3', 'chr6', '+', 108881025, 109005977],
  ['KLOTHO', 'chr13', '+', 33590570, 33640282],
  ['TERT', 'chr5', '-', 1253286, 1295162],
  ['TERC', 'chr3', '-', 169482307, 169482848],
  ['SIRT1', 'chr10', '+', 69644426, 69678147],
  ['MCM6', 'chr2', '-', 136597195, 136634047],
  ['FTO', 'chr16', '+', 53737874, 54148379],
  ['VDR', 'chr12', '-', 48235319, 48298814],
  ['TCF7L2', 'chr10', '+', 114710008, 114927437],
  ['ACE', 'chr17', '+', 61554421, 61575741],
  ['ACTN3', 'chr11', '+', 66314485, 66330798],
  ['CYP2C19', 'chr10', '+', 96447910, 96612671],
  ['CYP2D6', 'chr22', '-', 42522500, 42526883],
  ['VKORC1', 'chr16', '-', 31102162, 31106115]
];

export function refGeneTable(): Buffer {
  const lines = TEST_GENES.flatMap(([symbol, chrom, strand, start, end], i) => {
    const row = (name: string, txEnd: number) =>
      [0, name, chrom, strand, start, txEnd, start, txEnd, 1, `${start},`, `${txEnd},`, 0, symbol, 'cmpl', 'cmpl', '0,'].join('\t');
    // APOE gets two transcripts, the rest one
    return i === 0 ? [row(`NM_${100000 + i}`, end), row(`NM_${900000 + i}`, end - 100)] : [row(`NM_${100000 + i}`, end)];
  });
  return gzipSync(`${lines.join('\n')}\n`);
}

/** A fresh HOME whose data folder already holds the reference gene table (nothing is downloaded). */
export function makeHome(): string {
  const home = tempDir('kesto-e2e-home-');
  const data = path.join(home, '.kesto');
  mkdirSync(data, { mode: 0o700 });
  writeFileSync(path.join(data, 'refGene_hg19.txt.gz'), refGeneTable(), { mode: 0o600 });
  return home;
}

// --- stand-in SNPedia ---------------------------------------------------------------------------

/** SNPedia's page for rs429358 (APOE), as its api.php returns the markup. */
export const RS429358_PAGE = [
  '{{Rsnum',
  '|rsid=429358',
  '|Gene=APOE',
  '|Chromosome=19',
  '|position=45411941',
  '|Magnitude=3',
  '|Repute=Bad',
  '}}',
  "'''rs429358''' is one of the two markers that define the [[APOE]] ε4 allele, the strongest common genetic risk factor for late-onset Alzheimer's disease."
].join('\n');

export interface Standin {
  url: string;
  requests: string[];
  close(): Promise<void>;
}

/**
 * MediaWiki's api.php for the titles in `pages` (title → wiki markup), answered as MediaWiki does:
 * several "|"-separated titles in one request, each normalised (first letter upper case) and
 * listed under `query.normalized`, `query.pages` keyed by page id, titles without a page under
 * negative ids with `missing`.
 */
export async function startSnpediaStandin(pages: Record<string, string>): Promise<Standin> {
  const requests: string[] = [];
  const ids = new Map(Object.keys(pages).map((title, i) => [title, 1000 + i]));
  const server = http.createServer((req, res) => {
    const url = new URL(req.url ?? '/', 'http://standin');
    requests.push(url.pathname + url.search);
    res.writeHead(200, { 'Content-Type': 'application/json' });
    if (!url.pathname.endsWith('/api.php') || url.searchParams.get('action') !== 'query') {
      res.end(JSON.stringify({ error: { code: 'badvalue', info: 'unsupported' } }));
      return;
    }
    const normalized: { from: string; to: string }[] = [];
    const found: Record<string, unknown> = {};
    let missing = -1;
    for (const asked of (url.searchParams.get('titles') ?? '').split('|').filter((t) => t !== '')) {
      const title = asked.charAt(0).toUpperCase() + asked.slice(1);
      if (title !== asked) normalized.push({ from: asked, to: title });
      const markup = pages[title];
      if (markup == null) found[String(missing--)] = { ns: 0, title, missing: '' };
      else
        found[String(ids.get(title))] = {
          pageid: ids.get(title),
          ns: 0,
          title,
          revisions: [{ slots: { main: { contentmodel: 'wikitext', contentformat: 'text/x-wiki', '*': markup } } }]
        };
    }
    res.end(JSON.stringify({ batchcomplete: '', query: { ...(normalized.length ? { normalized } : {}), pages: found } }));
  });
  await new Promise<void>((r) => server.listen(0, '127.0.0.1', r));
  const port = (server.address() as { port: number }).port;
  return {
    url: `http://127.0.0.1:${port}/w/api.php`,
    requests,
    close: () => new Promise((r) => server.close(() => r()))
  };
}

/** The titles one recorded SNPedia request named, in its order. */
export function titlesOf(request: string): string[] {
  return (new URL(request, 'http://standin').searchParams.get('titles') ?? '').split('|').filter((t) => t !== '');
}

/** A made-up ClinVar record (a test fixture in esummary's shape, not ClinVar's data). */
export interface ClinVarFixture {
  id: string;
  title: string;
  significance: string;
  reviewStatus: string;
  /** The canonical SPDI of its one variant, plus strand. */
  spdi: string;
}

/** NCBI E-utilities for ClinVar: esearch by "<rsid>[Variant ID]" and esummary, in their JSON. */
export async function startEutilsStandin(records: Record<string, ClinVarFixture[]>): Promise<Standin> {
  const requests: string[] = [];
  const byId = new Map(Object.values(records).flat().map((r) => [r.id, r]));
  const server = http.createServer((req, res) => {
    const url = new URL(req.url ?? '/', 'http://standin');
    requests.push(url.pathname + url.search);
    res.writeHead(200, { 'Content-Type': 'application/json' });
    if (url.pathname.endsWith('/esearch.fcgi')) {
      const term = (url.searchParams.get('term') ?? '').replace(/\[Variant ID\]$/, '').toLowerCase();
      const idlist = (records[term] ?? []).map((r) => r.id);
      res.end(JSON.stringify({ header: { type: 'esearch', version: '0.3' }, esearchresult: { count: String(idlist.length), retmax: String(idlist.length), retstart: '0', idlist } }));
      return;
    }
    const result: Record<string, unknown> = { uids: [] as string[] };
    for (const id of (url.searchParams.get('id') ?? '').split(',')) {
      const r = byId.get(id);
      if (!r) continue;
      (result.uids as string[]).push(id);
      result[id] = {
        uid: id,
        title: r.title,
        germline_classification: { description: r.significance, review_status: r.reviewStatus, last_evaluated: '2020/01/01 00:00', trait_set: [] },
        variation_set: [{ measure_id: id, variation_xrefs: [], variant_type: 'single nucleotide variant', canonical_spdi: r.spdi }]
      };
    }
    res.end(JSON.stringify({ header: { type: 'esummary', version: '0.3' }, result }));
  });
  await new Promise<void>((r) => server.listen(0, '127.0.0.1', r));
  const port = (server.address() as { port: number }).port;
  return {
    url: `http://127.0.0.1:${port}/entrez/eutils`,
    requests,
    close: () => new Promise((r) => server.close(() => r()))
  };
}

// --- stand-in local model server --------------------------------------------------------------------

/** One step of a scripted model answer. */
export type ModelStep =
  /** A content fragment. */
  | string
  /** Tool calls, each sent in two pieces (name first, then the arguments) as a streaming server does. */
  | { tools: { name: string; arguments: unknown }[] }
  /** Waits before the next step (to hold the stream open at a known point). */
  | { wait: Promise<unknown> };

/** One scripted answer to one POST /v1/chat/completions. */
export interface ModelTurn {
  steps?: ModelStep[];
  /** Refuse the request with this status and body instead of streaming. */
  status?: number;
  body?: string;
}

export interface LocalModel {
  /** The base address to configure as the backend's local_base_url. */
  url: string;
  /** Bodies of the chat-completions requests, in order. */
  requests: Record<string, unknown>[];
  /** Every path asked for, in order (other endpoints the backend may probe). */
  paths: string[];
  /** Queues answers for the next requests; a request with none queued gets a short plain answer. */
  script(...turns: ModelTurn[]): void;
  /** Drops the answers still queued. */
  clearScript(): void;
  close(): Promise<void>;
}

/**
 * An OpenAI-compatible chat-completions server on 127.0.0.1, as the local model server speaks it:
 * POST /v1/chat/completions with `stream: true` answers server-sent events, one `data: {chunk}`
 * per fragment, the finish reason in the last chunk ("tool_calls" when the turn called tools,
 * "stop" otherwise) and `data: [DONE]` at the end.
 */
export async function startLocalModel(): Promise<LocalModel> {
  const requests: Record<string, unknown>[] = [];
  const paths: string[] = [];
  const queue: ModelTurn[] = [];
  const sockets = new Set<net.Socket>();
  let callNo = 0;

  const server = http.createServer(async (req, res) => {
    const chunks: Buffer[] = [];
    for await (const c of req) chunks.push(c as Buffer);
    paths.push(`${req.method} ${req.url}`);
    if (req.method !== 'POST' || !(req.url ?? '').endsWith('/chat/completions')) {
      res.writeHead(404, { 'Content-Type': 'application/json' });
      res.end('{"error":"not found"}');
      return;
    }
    let body: Record<string, unknown>;
    try {
      body = JSON.parse(Buffer.concat(chunks).toString('utf8')) as Record<string, unknown>;
    } catch {
      res.writeHead(400, { 'Content-Type': 'application/json' });
      res.end('{"error":"bad json"}');
      return;
    }
    requests.push(body);
    const turn = queue.shift() ?? { steps: ['Nothing more to add.'] };
    if (turn.status) {
      res.writeHead(turn.status, { 'Content-Type': 'application/json' });
      res.end(turn.body ?? '{"error":"refused"}');
      return;
    }
    const id = `chatcmpl-test-${++callNo}`;
    const model = typeof body.model === 'string' ? body.model : 'test-model';
    const send = (delta: Record<string, unknown>, finish: string | null = null, extra: Record<string, unknown> = {}) =>
      res.write(`data: ${JSON.stringify({ id, object: 'chat.completion.chunk', model, choices: [{ index: 0, delta, finish_reason: finish }], ...extra })}\n\n`);
    res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' });
    send({ role: 'assistant', content: '' });
    let calls = 0;
    for (const step of turn.steps ?? []) {
      if (res.destroyed) return;
      if (typeof step === 'string') send({ content: step });
      else if ('wait' in step) await step.wait;
      else
        for (const call of step.tools) {
          const index = calls++;
          const args = typeof call.arguments === 'string' ? call.arguments : JSON.stringify(call.arguments);
          send({ tool_calls: [{ index, id: `call_${callNo}_${index}`, type: 'function', function: { name: call.name, arguments: '' } }] });
          send({ tool_calls: [{ index, function: { arguments: args } }] });
        }
    }
    if (res.destroyed) return;
    // the closing chunk carries the finish reason and the token usage
    send({}, calls > 0 ? 'tool_calls' : 'stop', { usage: { prompt_tokens: 11, completion_tokens: 7, total_tokens: 18 } });
    res.end('data: [DONE]\n\n');
  });
  server.on('connection', (s) => {
    sockets.add(s);
    s.on('close', () => sockets.delete(s));
  });
  await new Promise<void>((r) => server.listen(0, '127.0.0.1', r));
  const port = (server.address() as { port: number }).port;
  return {
    url: `http://127.0.0.1:${port}/v1`,
    requests,
    paths,
    script: (...turns) => void queue.push(...turns),
    clearScript: () => void queue.splice(0),
    close: () =>
      new Promise((r) => {
        for (const s of sockets) s.destroy();
        server.close(() => r());
      })
  };
}

/** A promise with its resolve function, to hold a scripted stream at a known point. */
export function gate(): { promise: Promise<void>; open: () => void } {
  let open!: () => void;
  const promise = new Promise<void>((r) => (open = r));
  return { promise, open };
}

// --- a relay that can break a connection ----------------------------------------------------------

export interface Relay {
  port: number;
  /**
   * Resets the next client connection whose answer carries `marker`, instead of passing that piece
   * on. (A reset discards what the browser has not read yet, so the break comes at a piece of its
   * own, after the earlier ones have been read.)
   */
  cutAt(marker: string): void;
  close(): Promise<void>;
}

/**
 * An HTTP relay in front of the sidecar: the page talks to the sidecar through it, so a test can break
 * an answer in the middle the way a lost connection does (a reset, not a clean end). It passes every
 * request on as it came, except for the Host header, which names the sidecar (the sidecar answers only
 * requests addressed to itself).
 */
export async function startRelay(targetPort: number): Promise<Relay> {
  let marker: string | null = null;
  const sockets = new Set<net.Socket>();
  const server = http.createServer((req, res) => {
    const upstream = http.request(
      {
        host: '127.0.0.1',
        port: targetPort,
        method: req.method,
        path: req.url,
        headers: { ...req.headers, host: `127.0.0.1:${targetPort}` }
      },
      (answer) => {
        res.writeHead(answer.statusCode ?? 502, answer.statusMessage, answer.headers);
        answer.on('data', (data: Buffer) => {
          if (marker !== null && data.toString('utf8').includes(marker)) {
            marker = null;
            req.socket.resetAndDestroy();
            upstream.destroy();
            return;
          }
          res.write(data);
        });
        answer.on('end', () => res.end());
        answer.on('error', () => req.socket.destroy());
      }
    );
    upstream.on('error', () => req.socket.destroy());
    req.pipe(upstream);
  });
  server.on('connection', (s) => {
    sockets.add(s);
    s.on('close', () => sockets.delete(s));
  });
  await new Promise<void>((r) => server.listen(0, '127.0.0.1', r));
  return {
    port: (server.address() as { port: number }).port,
    cutAt: (m) => void (marker = m),
    close: () =>
      new Promise((r) => {
        for (const s of sockets) s.destroy();
        server.close(() => r());
      })
  };
}

// --- the sidecar --------------------------------------------------------------------------------

export interface SidecarExit {
  code: number | null;
  signal: NodeJS.Signals | null;
}

export interface Sidecar {
  url: string;
  port: number;
  stderr: () => string;
  /** Asks the sidecar to stop (SIGTERM, then SIGKILL after 15 s) and reports how it ended. */
  stop(): Promise<SidecarExit>;
}

const SANITIZER_REPORT = /ERROR: AddressSanitizer|ERROR: LeakSanitizer|runtime error:|UndefinedBehaviorSanitizer/;

/** Stops the sidecar and fails unless it ended with status 0 and printed no sanitizer report. */
export async function stopCleanly(sidecar: Sidecar): Promise<void> {
  const exit = await sidecar.stop();
  const report = SANITIZER_REPORT.exec(sidecar.stderr());
  if (report) throw new Error(`the sidecar printed a sanitizer report:\n${sidecar.stderr().slice(Math.max(0, report.index - 200))}`);
  if (exit.code !== 0) throw new Error(`the sidecar ended with ${exit.code ?? exit.signal}; stderr:\n${sidecar.stderr().slice(-4000)}`);
}

export async function startSidecar(home: string, env: Record<string, string> = {}): Promise<Sidecar> {
  const bin = path.join(BIN_DIR, 'kesto-sidecar');
  if (!existsSync(bin)) throw new Error(`${bin} is missing: build it first (make build-asan)`);
  const child: ChildProcess = spawn(bin, [], {
    cwd: home, // no .env of the developer's checkout applies
    env: {
      PATH: process.env.PATH ?? '/usr/bin:/bin',
      HOME: home,
      LANG: 'C.UTF-8',
      ASAN_OPTIONS: 'detect_leaks=0:abort_on_error=1',
      UBSAN_OPTIONS: 'print_stacktrace=1',
      // no outside service is reachable from a test: every one points at a closed local port
      KESTO_REFGENE_URL: 'http://127.0.0.1:9/refGene.txt.gz',
      KESTO_SNPEDIA_API_URL: 'http://127.0.0.1:9/api.php',
      KESTO_EUTILS_BASE_URL: 'http://127.0.0.1:9/eutils',
      KESTO_LOCAL_BASE_URL: 'http://127.0.0.1:9/v1',
      // The catalogue's SNPedia pages are fetched after an import only where a test is about it.
      KESTO_SNPEDIA_PREFETCH: 'false',
      ...env
    },
    stdio: ['ignore', 'pipe', 'pipe']
  });
  let stderr = '';
  child.stderr!.on('data', (chunk) => {
    stderr += chunk.toString();
    if (stderr.length > 200_000) stderr = stderr.slice(-100_000);
  });
  const port = await new Promise<number>((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no port announced; stderr:\n${stderr}`)), 60_000);
    child.once('exit', (code) => reject(new Error(`sidecar ended with ${code}; stderr:\n${stderr}`)));
    readline.createInterface({ input: child.stdout! }).once('line', (line) => {
      clearTimeout(timer);
      const m = /^KESTO_PORT=(\d+)$/.exec(line.trim());
      if (m) resolve(Number(m[1]));
      else reject(new Error(`unexpected first line ${line}`));
    });
  });
  const url = `http://127.0.0.1:${port}`;
  for (let i = 0; ; i++) {
    try {
      if ((await fetch(`${url}/health`)).ok) break;
    } catch {
      if (i > 200) throw new Error('the sidecar does not answer /health');
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  return {
    url,
    port,
    stderr: () => stderr,
    stop: () =>
      new Promise<SidecarExit>((resolve) => {
        if (child.exitCode !== null || child.signalCode !== null) return resolve({ code: child.exitCode, signal: child.signalCode });
        const kill = setTimeout(() => child.kill('SIGKILL'), 15_000);
        child.once('exit', (code, signal) => {
          clearTimeout(kill);
          resolve({ code, signal });
        });
        child.kill('SIGTERM');
      })
  };
}

// --- the UI and the browser ---------------------------------------------------------------------

export interface UiServer {
  url: string;
  /** Where "/api" goes (the hosted layout); the desktop-mode page does not use it. */
  setBackend(url: string): void;
  close(): Promise<void>;
}

export async function startUi(): Promise<UiServer> {
  const root = path.join(UI_ROOT, 'build');
  if (!existsSync(path.join(root, '200.html'))) throw new Error('ui/build is missing: run npm run build');
  let backend = 'http://127.0.0.1:9';
  const { server, url } = await startServer({ root, backend: () => backend, port: 0 });
  return {
    url,
    setBackend: (b: string) => (backend = b),
    close: () => new Promise((r) => server.close(() => r()))
  };
}

export const CHROMIUM_FLAGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync'
];

export interface Browser {
  context: BrowserContext;
  close(): Promise<void>;
}

export async function launchBrowser(
  options: { serviceWorkers?: 'allow' | 'block'; args?: string[]; locale?: string } = {}
): Promise<Browser> {
  const profile = tempDir('kesto-e2e-chromium-');
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [...CHROMIUM_FLAGS, ...(options.args ?? [])],
    viewport: { width: 1280, height: 840 },
    serviceWorkers: options.serviceWorkers ?? 'block',
    locale: options.locale ?? 'en-US',
    timezoneId: 'UTC'
  });
  return {
    context,
    close: async () => {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    }
  };
}

/**
 * A page that believes it runs inside the desktop shell: the bridge answers get_backend_port with
 * the port that `port()` gives at the moment of the call (null while there is none).
 */
export async function desktopPage(context: BrowserContext, port: () => number | null): Promise<Page> {
  const page = await context.newPage();
  await page.exposeFunction('__kestoTestPort', () => port());
  await page.addInitScript(() => {
    const w = window as unknown as { __kestoTestPort: () => Promise<number | null>; __KESTO__?: unknown };
    w.__KESTO__ = Object.freeze({
      invoke: (command: string) =>
        command === 'get_backend_port' ? w.__kestoTestPort() : Promise.reject(new Error(`unknown command ${command}`))
    });
  });
  return page;
}

/** Every request the page sends to the sidecar, as path + query. */
export function recordBackendRequests(page: Page, base: () => string): { all: () => Request[]; paths: () => string[]; clear: () => void } {
  let seen: Request[] = [];
  page.on('request', (r) => {
    if (r.url().startsWith(base())) seen.push(r);
  });
  return {
    all: () => seen,
    paths: () => seen.map((r) => r.url().slice(base().length)),
    clear: () => (seen = [])
  };
}

/** Opens `url` and waits until the screen has settled: no request outstanding, nothing loading. */
export async function openSettled(page: Page, url: string): Promise<void> {
  await page.goto(url);
  await page.waitForLoadState('networkidle');
  await page.waitForFunction(() => !document.querySelector('[data-state=loading]'));
}

export async function screenshot(page: Page, name: string): Promise<string> {
  mkdirSync(ARTIFACTS, { recursive: true });
  const file = path.join(ARTIFACTS, `ui-${name}.png`);
  await page.screenshot({ path: file, fullPage: true });
  return file;
}

// --- accessibility -------------------------------------------------------------------------------

const AXE_SOURCE = readFileSync(path.join(UI_ROOT, 'node_modules', 'axe-core', 'axe.min.js'), 'utf8');

export interface AxeViolation {
  id: string;
  impact: string | null;
  help: string;
  nodes: string[];
}

/** axe-core's WCAG A/AA rules over the page as it stands; the violations of serious or critical impact. */
export async function seriousViolations(page: Page): Promise<AxeViolation[]> {
  if (!(await page.evaluate(() => 'axe' in window))) await page.addScriptTag({ content: AXE_SOURCE });
  return page.evaluate(async () => {
    const axe = (window as unknown as { axe: { run: (ctx: Document, options: unknown) => Promise<{ violations: { id: string; impact: string | null; help: string; nodes: { target: unknown[] }[] }[] }> } }).axe;
    const result = await axe.run(document, { runOnly: { type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'best-practice'] } });
    return result.violations
      .filter((v) => v.impact === 'serious' || v.impact === 'critical')
      .map((v) => ({ id: v.id, impact: v.impact, help: v.help, nodes: v.nodes.map((n) => n.target.join(' ')) }));
  });
}

/** A synthetic 23andMe export written by kesto-genome-gen. */
export function generateExport(dir: string, markers: number, seed: number, name = `genome_${seed}.txt`): string {
  const file = path.join(dir, name);
  execFileSync(path.join(BIN_DIR, 'kesto-genome-gen'), ['--format', '23andme', '--markers', String(markers), '--seed', String(seed), '-o', file]);
  return file;
}

#!/usr/bin/env node
// Chat benchmark: a 600,000-variant genome in an encrypted store behind the real sidecar, whose local
// model is a stand-in that streams an answer at 200 fragments a second, and the built UI in Debian's
// Chromium as inside the desktop shell. Measures the time from navigation to a chat screen that takes
// input (target ≤ 500 ms), and how the page keeps up while the answer streams: frames drawn per
// second (target: never below 30 in any one-second window) and the long tasks on the main thread.
//
//   KESTO_BIN_DIR=build/bin node ui/e2e/bench/chat-bench.mjs [--runs N] [--markers N] [--deltas N]

import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { startServer, startSidecar } from '../../scripts/serve.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const uiRoot = path.resolve(here, '..', '..');
const repo = path.resolve(uiRoot, '..');
const binDir = path.resolve(process.env.KESTO_BIN_DIR ?? path.join(repo, 'build', 'bin'));
const argv = process.argv.slice(2);
const arg = (name, fallback) => {
  const i = argv.indexOf(`--${name}`);
  return i >= 0 ? Number(argv[i + 1]) : fallback;
};
const RUNS = arg('runs', 7);
const MARKERS = arg('markers', 600_000);
const DELTAS = arg('deltas', 1200); // six seconds at 200 a second
const DELTA_INTERVAL_MS = 5;
const READY_TARGET_MS = 500;
const FPS_TARGET = 30;

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Benchmark data: an answer of Markdown paragraphs, list items and citation markers, one word or
// mark per fragment.
function fragments(n) {
  const words = ['Your', 'APOE', 'genotype', 'at', 'rs429358', 'is', '**CT**', '[1],', 'which', 'places', 'you', 'in', 'the', 'e3/e4', 'group', '[2].'];
  const out = [];
  for (let i = 0; i < n; i++) {
    const word = words[i % words.length];
    out.push(i % 160 === 159 ? `${word}\n\n- ` : i % 48 === 47 ? `${word}\n\n` : `${word} `);
  }
  return out;
}

/** The local model server's chat-completions stream, paced at one fragment every 5 ms. */
async function startPacedModel() {
  const server = http.createServer(async (req, res) => {
    for await (const _ of req);
    if (req.method !== 'POST' || !req.url.endsWith('/chat/completions')) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'Content-Type': 'text/event-stream' });
    const chunk = (delta, finish = null) =>
      res.write(`data: ${JSON.stringify({ id: 'bench', object: 'chat.completion.chunk', choices: [{ index: 0, delta, finish_reason: finish }] })}\n\n`);
    const started = Date.now();
    const parts = fragments(DELTAS);
    for (let i = 0; i < parts.length && !res.destroyed; i++) {
      chunk({ content: parts[i] });
      const due = started + (i + 1) * DELTA_INTERVAL_MS;
      const wait = due - Date.now();
      if (wait > 0) await sleep(wait);
    }
    chunk({}, 'stop');
    res.end('data: [DONE]\n\n');
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', () => r(undefined)));
  const { port } = /** @type {import('node:net').AddressInfo} */ (server.address());
  return { server, url: `http://127.0.0.1:${port}/v1` };
}

async function main() {
  const work = mkdtempSync(path.join(os.tmpdir(), 'kesto-chat-bench-'));
  const home = path.join(work, 'home');
  mkdirSync(path.join(home, '.kesto'), { recursive: true, mode: 0o700 });
  const gen = path.join(binDir, 'kesto-genome-gen');
  const exportFile = path.join(work, 'genome_bench.txt');
  execFileSync(gen, ['--format', '23andme', '--markers', String(MARKERS), '--seed', '11', '-o', exportFile]);
  execFileSync(gen, ['--refgene', '60000', '--seed', '11', '-o', path.join(home, '.kesto', 'refGene_hg19.txt.gz')]);

  const model = await startPacedModel();
  const { server, url: uiUrl } = await startServer({ root: path.join(uiRoot, 'build'), backend: 'http://127.0.0.1:9', port: 0 });
  const { child, url: api } = await startSidecar(
    path.join(binDir, 'kesto-sidecar'),
    {
      PATH: process.env.PATH,
      HOME: home,
      LANG: 'C.UTF-8',
      KESTO_CORS_EXTRA_ORIGINS: JSON.stringify([uiUrl]),
      KESTO_REFGENE_URL: 'http://127.0.0.1:9/refGene.txt.gz',
      KESTO_SNPEDIA_API_URL: 'http://127.0.0.1:9/api.php',
      KESTO_EUTILS_BASE_URL: 'http://127.0.0.1:9/eutils',
      KESTO_LOCAL_BASE_URL: model.url
    },
    { quiet: true, cwd: home }
  );
  const port = Number(new URL(api).port);
  let context;
  try {
    const enable = await fetch(`${api}/auth/enable-encryption`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ passphrase: 'benchmark passphrase' })
    });
    if (!enable.ok) throw new Error(`enable-encryption: ${enable.status} ${await enable.text()}`);
    await fetch(`${api}/genes/APOE`).catch(() => undefined);
    const form = new FormData();
    form.append('file', new Blob([readFileSync(exportFile)]), path.basename(exportFile));
    const upload = await fetch(`${api}/upload/genome`, { method: 'POST', body: form });
    if (!upload.ok) throw new Error(`upload: ${upload.status} ${await upload.text()}`);
    const { variants_inserted: inserted } = await upload.json();

    context = await chromium.launchPersistentContext(path.join(work, 'chromium'), {
      executablePath: '/usr/bin/chromium',
      headless: true,
      args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
      viewport: { width: 1280, height: 840 }
    });
    const page = await context.newPage();
    await page.addInitScript((p) => {
      window.__KESTO__ = Object.freeze({ invoke: async (c) => (c === 'get_backend_port' ? p : Promise.reject(new Error(c))) });
    }, port);

    // navigation → a screen that takes a question (the input enabled, the suggestions shown), and
    // → the genome line drawn from the summary (which waits for the backend's count of the genome)
    /** @type {number[]} */
    const ready = [];
    /** @type {number[]} */
    const genomeLine = [];
    for (let run = 0; run < RUNS; run++) {
      await page.goto('about:blank');
      await page.goto(`${uiUrl}/chat`);
      const handle = await page.waitForFunction(
        () => {
          const input = /** @type {HTMLTextAreaElement | null} */ (document.querySelector('[data-testid=chat-input]'));
          const asks = document.querySelectorAll('[data-testid=suggestions] button').length;
          return input && !input.disabled && asks === 4 ? performance.now() : false;
        },
        null,
        { polling: 'raf', timeout: 60_000 }
      );
      ready.push(Number(await handle.jsonValue()));
      const line = await page.waitForFunction(() => (document.querySelector('[data-testid=genome-banner]') ? performance.now() : false), null, {
        polling: 'raf',
        timeout: 60_000
      });
      genomeLine.push(Number(await line.jsonValue()));
    }

    // one streamed answer: count frames and long tasks from the first fragment to the end
    await page.evaluate(() => {
      const w = window;
      w.__bench = { frames: [], longTasks: [], counting: false };
      new PerformanceObserver((list) => {
        for (const e of list.getEntries()) if (w.__bench.counting) w.__bench.longTasks.push(e.duration);
      }).observe({ type: 'longtask', buffered: false });
      const tick = (t) => {
        if (w.__bench.counting) w.__bench.frames.push(t);
        requestAnimationFrame(tick);
      };
      requestAnimationFrame(tick);
      const start = () => {
        if (document.querySelector('[data-testid=answer-text]')) w.__bench.counting = true;
        else requestAnimationFrame(start);
      };
      requestAnimationFrame(start);
    });
    await page.getByTestId('chat-input').fill('What does my APOE genotype mean?');
    await page.getByTestId('chat-input').press('Enter');
    await page.locator('[data-testid=conversation][data-busy=false]').waitFor({ timeout: 120_000 });
    const stream = await page.evaluate(() => {
      const b = window.__bench;
      b.counting = false;
      return { frames: b.frames, longTasks: b.longTasks, chars: document.querySelector('[data-testid=answer-text]').textContent.length };
    });
    const { frames, longTasks } = stream;
    const span = frames.at(-1) - frames[0];
    // frames per second in each whole second of the stream
    const windows = [];
    for (let t = frames[0]; t + 1000 <= frames.at(-1); t += 1000) windows.push(frames.filter((f) => f >= t && f < t + 1000).length);
    const worstGap = Math.max(...frames.slice(1).map((f, i) => f - frames[i]));
    const minFps = Math.min(...windows);

    const [cold, ...warm] = ready;
    const [, ...warmLine] = genomeLine;
    console.log(`chat bench: ${inserted.toLocaleString('en-US')} variants, encrypted store, ${RUNS} page loads`);
    console.log(
      `  navigation → input ready: first load ${(cold / 1000).toFixed(3)} s; later loads median ${(median(warm) / 1000).toFixed(3)} s, worst ${(Math.max(...warm) / 1000).toFixed(3)} s (target ≤ 0.5 s: ${median(warm) <= READY_TARGET_MS ? 'within' : 'OVER'})`
    );
    console.log(`  navigation → genome line drawn: later loads median ${(median(warmLine) / 1000).toFixed(3)} s`);
    console.log(
      `  streaming ${DELTAS} fragments at ${1000 / DELTA_INTERVAL_MS}/s (${stream.chars.toLocaleString('en-US')} characters rendered): ${(span / 1000).toFixed(2)} s, ${frames.length} frames, ${(frames.length / (span / 1000)).toFixed(1)} fps overall, worst one-second window ${minFps} fps (target ≥ ${FPS_TARGET}: ${minFps >= FPS_TARGET ? 'within' : 'BELOW'}), longest frame gap ${worstGap.toFixed(0)} ms`
    );
    console.log(
      `  long tasks while streaming: ${longTasks.length}, longest ${longTasks.length ? Math.max(...longTasks).toFixed(0) : 0} ms, total ${longTasks.reduce((a, b) => a + b, 0).toFixed(0)} ms`
    );
    // A missed target fails the run (make bench exits non-zero).
    if (median(warm) > READY_TARGET_MS || minFps < FPS_TARGET) process.exitCode = 1;
  } finally {
    await context?.close();
    child.kill('SIGTERM');
    server.close();
    model.server.close();
    rmSync(work, { recursive: true, force: true });
  }
}

main().catch((err) => {
  console.error(`chat bench: ${err.stack ?? err}`);
  process.exit(1);
});

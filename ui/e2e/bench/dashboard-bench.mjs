#!/usr/bin/env node
// Dashboard benchmark: a 600,000-variant genome in an encrypted store behind the real sidecar, and
// the built UI in Debian's Chromium as inside the desktop shell. The app is opened at its start
// screen, as the shell opens it; then the dashboard is loaded (a full page load each time) and timed
// from navigation to the variant table and both charts drawn: the first load after the import, the
// later ones, and the first after a restart and the unlock, when the backend reads its counts and
// gene list from the store (targets ≤ 1.0 s). Also the gene list's "show all"
// until the page answers again (target ≤ 300 ms), a variant search's answer (target ≤ 100 ms), the
// browser's own cold start for the record, and the built UI's size.
//
//   KESTO_BIN_DIR=build/bin node ui/e2e/bench/dashboard-bench.mjs [--runs N] [--markers N]

import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { gzipSync } from 'node:zlib';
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
const TARGET_MS = 1000;
const SHOW_ALL_TARGET_MS = 300;
const SEARCH_TARGET_MS = 100;

function buildSize(root) {
  let raw = 0;
  let gz = 0;
  const walk = (dir) => {
    for (const name of readdirSync(dir)) {
      const file = path.join(dir, name);
      if (statSync(file).isDirectory()) walk(file);
      else {
        const bytes = readFileSync(file);
        raw += bytes.length;
        gz += gzipSync(bytes, { level: 9 }).length;
      }
    }
  };
  walk(root);
  return { raw, gz };
}

const kib = (n) => `${(n / 1024).toFixed(0)} KiB`;
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function main() {
  const work = mkdtempSync(path.join(os.tmpdir(), 'kesto-dash-bench-'));
  const home = path.join(work, 'home');
  mkdirSync(path.join(home, '.kesto'), { recursive: true, mode: 0o700 });
  const gen = path.join(binDir, 'kesto-genome-gen');
  const exportFile = path.join(work, 'genome_bench.txt');
  execFileSync(gen, ['--format', '23andme', '--markers', String(MARKERS), '--seed', '11', '-o', exportFile]);
  execFileSync(gen, ['--refgene', '60000', '--seed', '11', '-o', path.join(home, '.kesto', 'refGene_hg19.txt.gz')]);

  const { server, url: uiUrl } = await startServer({ root: path.join(uiRoot, 'build'), backend: 'http://127.0.0.1:9', port: 0 });
  const bootSidecar = () =>
    startSidecar(
      path.join(binDir, 'kesto-sidecar'),
      {
        PATH: process.env.PATH,
        HOME: home,
        LANG: 'C.UTF-8',
        KESTO_CORS_EXTRA_ORIGINS: JSON.stringify([uiUrl]),
        KESTO_REFGENE_URL: 'http://127.0.0.1:9/refGene.txt.gz',
        KESTO_SNPEDIA_API_URL: 'http://127.0.0.1:9/api.php',
        KESTO_LOCAL_BASE_URL: 'http://127.0.0.1:9/v1'
      },
      { quiet: true, cwd: home }
    );
  let { child, url: api } = await bootSidecar();
  const port = Number(new URL(api).port);
  let context;
  try {
    const enable = await fetch(`${api}/auth/enable-encryption`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ passphrase: 'benchmark passphrase' })
    });
    if (!enable.ok) throw new Error(`enable-encryption: ${enable.status} ${await enable.text()}`);
    // Load the reference gene index first (the gene endpoints do), so the import gives genes to its
    // variants as it would on a machine that has the table: the annotated list is then a real one.
    await fetch(`${api}/genes/APOE`).catch(() => undefined);
    const form = new FormData();
    form.append('file', new Blob([readFileSync(exportFile)]), path.basename(exportFile));
    const upload = await fetch(`${api}/upload/genome`, { method: 'POST', body: form });
    if (!upload.ok) throw new Error(`upload: ${upload.status} ${await upload.text()}`);
    const { variants_inserted: inserted } = await upload.json();

    const profile = path.join(work, 'chromium');
    context = await chromium.launchPersistentContext(profile, {
      executablePath: '/usr/bin/chromium',
      headless: true,
      args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
      viewport: { width: 1280, height: 840 }
    });
    const appPage = async (backendPort) => {
      const p = await context.newPage();
      await p.addInitScript((bp) => {
        window.__KESTO__ = Object.freeze({ invoke: async (c) => (c === 'get_backend_port' ? bp : Promise.reject(new Error(c))) });
      }, backendPort);
      return p;
    };
    // The app as the shell opens it: the start screen. Milliseconds to its action.
    const openStartScreen = async (p) => {
      await p.goto(`${uiUrl}/`, { waitUntil: 'commit' });
      const started = await p.waitForFunction(
        // the start screen's action once it knows the genome: a link to the dashboard
        () => (document.querySelector('a[data-testid=primary-action]') ? performance.now() : false),
        null,
        { polling: 'raf', timeout: 60_000 }
      );
      return started.jsonValue();
    };
    // Loads the dashboard; when the table and both charts were drawn, and when each part was first
    // seen (performance.now() counts from the navigation's start).
    const loadDashboard = async (p) => {
      await p.goto('about:blank');
      // Timing from the commit on, so the page is watched from its first frame.
      await p.goto(`${uiUrl}/dashboard`, { waitUntil: 'commit' });
      const handle = await p.waitForFunction(
        () => {
          const seen = (window.__seen ??= {});
          const at = performance.now();
          if (document.querySelector('nav')) seen.frame ??= at;
          const table = document.querySelector('[data-testid=variant-table][data-state=loaded] tbody tr.row');
          const bars = document.querySelectorAll('[data-testid=chrom-card] g.bar').length;
          const ring = document.querySelector('[data-testid=domain-card][data-loaded=true] svg.ring');
          if (table) seen.table ??= at;
          if (bars > 0) seen.bars ??= at;
          if (ring) seen.ring ??= at;
          return table && bars > 0 && ring ? { at, seen } : false;
        },
        null,
        { polling: 'raf', timeout: 60_000 }
      );
      return handle.jsonValue();
    };

    const page = await appPage(port);
    // in a browser that has shown nothing yet
    const startScreen = await openStartScreen(page);

    const times = [];
    const parts = [];
    let firstTimes = [];
    let backendTimes = [];
    for (let run = 0; run < RUNS; run++) {
      const drawn = await loadDashboard(page);
      times.push(drawn.at);
      parts.push(drawn.seen);
      // where the load spent its time: the backend requests, from the navigation's start
      const requests = await page.evaluate((base) =>
        performance
          .getEntriesByType('resource')
          .filter((e) => e.name.startsWith(base))
          .map((e) => ({ path: e.name.slice(base.length), start: e.startTime, end: /** @type {PerformanceResourceTiming} */ (e).responseEnd })),
        api
      );
      if (run === 0) firstTimes = requests;
      backendTimes = requests;
    }
    // A marker search in the table: from the request to its answer, as the page saw it.
    const rsid = await page.locator('[data-testid=variant-table] tbody tr.row td.rsid a').nth(250).textContent();
    const searches = [];
    for (let i = 0; i < 5; i++) {
      await page.getByTestId('gene-filter').fill('');
      await page.locator('[data-testid=variant-table][data-state=loaded]').waitFor();
      const asked = page.waitForRequest((r) => r.url().includes('rsid='));
      await page.getByTestId('gene-filter').fill(rsid);
      const request = await asked;
      await page.waitForFunction((r) => {
        const rows = document.querySelectorAll('[data-testid=variant-table][data-state=loaded] tbody tr.row');
        return rows.length === 1 && rows[0].getAttribute('data-rsid') === r;
      }, rsid);
      // Milliseconds from the request's start to the last byte of its answer.
      searches.push(request.timing().responseEnd);
    }

    // The gene list, flat ("A → Z"), then "show all": from the click until the page answers again
    // (the next frame after the click's work), and until every chip is drawn.
    await page.goto(`${uiUrl}/genes`);
    await page.locator('main.genes[data-state=loaded]').waitFor();
    await page.getByRole('button', { name: 'A → Z' }).click();
    const showAll = page.locator('button.show-all');
    const geneCount = Number((await showAll.textContent()).replace(/[^0-9]/g, ''));
    const shown = await page.evaluate(async () => {
      const button = /** @type {HTMLButtonElement} */ (document.querySelector('button.show-all'));
      const t0 = performance.now();
      button.click();
      await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
      return performance.now() - t0;
    });
    const drawnStart = Date.now();
    await page.waitForFunction(
      (n) => document.querySelectorAll('[data-testid=gene-chips] a.chip').length === n,
      geneCount,
      { timeout: 60_000 }
    );
    const allDrawn = Date.now() - drawnStart + shown;

    // A later session: the sidecar started again (nothing kept in memory), the store unlocked, the
    // start screen, then the dashboard, whose counts and gene list are read from the store now.
    await new Promise((resolve) => {
      child.once('exit', resolve);
      child.kill('SIGTERM');
    });
    ({ child, url: api } = await bootSidecar());
    const unlock = await fetch(`${api}/auth/unlock`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ passphrase: 'benchmark passphrase' })
    });
    if (!unlock.ok) throw new Error(`unlock: ${unlock.status} ${await unlock.text()}`);
    const restarted = await appPage(Number(new URL(api).port));
    await openStartScreen(restarted);
    const afterUnlock = await loadDashboard(restarted);

    const [cold, ...warm] = times;
    const size = buildSize(path.join(uiRoot, 'build'));
    const verdict = cold <= TARGET_MS && median(warm) <= TARGET_MS && afterUnlock.at <= TARGET_MS ? 'within' : 'OVER';
    console.log(`dashboard bench: ${inserted.toLocaleString('en-US')} variants, encrypted store, ${RUNS} page loads`);
    console.log(`  navigation → table + chromosome bars + domain ring drawn:`);
    console.log(`    first load ${(cold / 1000).toFixed(3)} s; later loads median ${(median(warm) / 1000).toFixed(3)} s, worst ${(Math.max(...warm) / 1000).toFixed(3)} s (target ≤ ${TARGET_MS / 1000} s each: ${verdict})`);
    console.log(`    after a restart and the unlock, the first load: ${(afterUnlock.at / 1000).toFixed(3)} s (counts and genes read from the store)`);
    console.log(`  for the record: the start screen in a browser just started, ${(startScreen / 1000).toFixed(3)} s to its action`);
    const ms = (t) => (t == null ? '—' : `${(t / 1000).toFixed(3)} s`);
    for (const [label, seen] of [['first load', parts[0]], ['last load', parts[parts.length - 1]], ['load after the unlock', afterUnlock.seen]]) {
      console.log(`  first seen in the ${label}: frame ${ms(seen.frame)}, chromosome bars ${ms(seen.bars)}, table ${ms(seen.table)}, ring ${ms(seen.ring)}`);
    }
    for (const [label, list] of [['first load', firstTimes], ['last load', backendTimes]]) {
      console.log(`  backend requests of the ${label} (from the navigation's start):`);
      for (const r of list) {
        console.log(`    ${r.path.padEnd(52)} ${(r.start / 1000).toFixed(3)} s → ${(r.end / 1000).toFixed(3)} s`);
      }
    }
    const searchMs = median(searches);
    const searchVerdict = searchMs <= SEARCH_TARGET_MS ? 'ok' : 'MISSED';
    console.log(`  variant search by rsid, request to answer: median ${searchMs.toFixed(1)} ms of ${searches.length} (target ≤ ${SEARCH_TARGET_MS} ms: ${searchVerdict})`);
    const showVerdict = shown <= SHOW_ALL_TARGET_MS ? 'ok' : 'MISSED';
    console.log(`  gene list "show all" (${geneCount.toLocaleString('en-US')} genes): page answers after ${shown.toFixed(0)} ms (target ≤ ${SHOW_ALL_TARGET_MS} ms: ${showVerdict}); every chip drawn after ${allDrawn.toFixed(0)} ms`);
    console.log(`  built UI: ${kib(size.raw)} raw, ${kib(size.gz)} gzip (all files of ui/build, gzip -9 each)`);
    // A missed target fails the run (make bench exits non-zero).
    if (verdict !== 'within' || searchVerdict !== 'ok' || showVerdict !== 'ok') process.exitCode = 1;
  } finally {
    await context?.close();
    child.kill('SIGTERM');
    server.close();
    rmSync(work, { recursive: true, force: true });
  }
}

main().catch((err) => {
  console.error(`dashboard bench: ${err.stack ?? err}`);
  process.exit(1);
});

// A new user's first session and their return, at the scale of a real export: a 600,000-marker file
// and a gene table of 60,000 generated transcripts plus the health domains' genes at their GRCh37
// places. Import with a passphrase, the dashboard, every domain screen, the gene list, the tags, a
// restart and the unlock: the screens' figures agree with each other and with the backend, and no
// request ends in a server error.

import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { gunzipSync, gzipSync } from 'node:zlib';
import type { Page, Response } from 'playwright-core';
import {
  BIN_DIR,
  desktopPage,
  generateExport,
  launchBrowser,
  openSettled,
  recordBackendRequests,
  refGeneTable,
  screenshot,
  startSidecar,
  startUi,
  stopCleanly,
  tempDir,
  type Browser,
  type Sidecar,
  type UiServer
} from './harness';

const PASSPHRASE = 'a walk through the genome';
const MARKERS = 600_000;

let home: string;
let files: string;
let exportFile: string;
let ui: UiServer;
let sidecar: Sidecar;
const stopped: Sidecar[] = [];
let browser: Browser;
let page: Page;
let requests: ReturnType<typeof recordBackendRequests>;
const serverErrors: string[] = [];
let inserted = 0;
// What the dashboard's ring says per domain screen address, to compare after the restart.
let ring: [href: string, count: number][] = [];

async function bootSidecar() {
  sidecar = await startSidecar(home, { KESTO_CORS_EXTRA_ORIGINS: JSON.stringify([ui.url]) });
}

beforeAll(async () => {
  home = tempDir('kesto-e2e-home-');
  files = tempDir('kesto-e2e-files-');
  const data = path.join(home, '.kesto');
  mkdirSync(data, { mode: 0o700 });
  // Generated genes with real-looking symbols, and the domain genes the suite knows the places of;
  // the domain genes it does not know stay out of the table, as genes a table may lack.
  const generated = path.join(files, 'generated.txt.gz');
  execFileSync(path.join(BIN_DIR, 'kesto-genome-gen'), ['--refgene', '60000', '--seed', '3', '-o', generated]);
  const table = Buffer.concat([gunzipSync(readFileSync(generated)), gunzipSync(refGeneTable())]);
  writeFileSync(path.join(data, 'refGene_hg19.txt.gz'), gzipSync(table), { mode: 0o600 });
  exportFile = generateExport(files, MARKERS, 3);
  ui = await startUi();
  await bootSidecar();
  browser = await launchBrowser();
  page = await desktopPage(browser.context, () => sidecar.port);
  requests = recordBackendRequests(page, () => sidecar.url);
  page.on('response', (r: Response) => {
    if (r.status() >= 500 && r.url().startsWith(sidecar.url)) serverErrors.push(`${r.status()} ${r.url()}`);
  });
});

afterAll(async () => {
  await browser?.close();
  if (sidecar) await stopCleanly(sidecar);
  await ui?.close();
  rmSync(home, { recursive: true, force: true });
  rmSync(files, { recursive: true, force: true });
});

const open = (route: string) => openSettled(page, `${ui.url}${route}`);

const numberIn = (text: string | null) => Number((text ?? '').replace(/[^0-9]/g, ''));

async function ringCounts(): Promise<[string, number][]> {
  await page.locator('[data-testid=domain-card][data-loaded=true]').waitFor();
  const out: [string, number][] = [];
  for (const li of await page.getByTestId('domain-card').locator('.legend li').all()) {
    out.push([(await li.locator('a').getAttribute('href')) ?? '', numberIn(await li.locator('.count').textContent())]);
  }
  return out;
}

describe('the walk at the scale of a real export', () => {
  it('imports the file with a passphrase and opens the dashboard with its count', async () => {
    await page.goto(`${ui.url}/upload`);
    await page.getByTestId('file-input').setInputFiles(exportFile);
    const dialog = page.getByTestId('passphrase-dialog');
    await dialog.getByPlaceholder('Passphrase (min 8 characters)').fill(PASSPHRASE);
    await dialog.getByPlaceholder('Confirm passphrase').fill(PASSPHRASE);
    const uploaded = page.waitForResponse((r) => r.url().endsWith('/upload/genome'), { timeout: 180_000 });
    await dialog.getByRole('button', { name: 'Encrypt & upload' }).click();
    inserted = (await (await uploaded).json()).variants_inserted;
    expect(inserted).toBe(MARKERS);
    await page.waitForURL(`${ui.url}/dashboard`, { timeout: 30_000 });
    const n = inserted.toLocaleString('en-US');
    await expect.poll(() => page.getByTestId('chrom-card').textContent()).toContain(`n = ${n}`);
    await expect.poll(() => page.getByTestId('status-strip').textContent()).toContain(`variants · ${n}`);
    await expect.poll(() => page.getByTestId('row-count').textContent()).toBe(`500 of ${n}`);
  }, 240_000);

  it('the ring, every domain screen and the gene list give the same counts', async () => {
    await open('/dashboard');
    ring = await ringCounts();
    expect(ring).toHaveLength(6);
    // The table places most domain genes, and a genome this size has markers in several of them.
    expect(ring.filter(([, count]) => count > 0).length).toBeGreaterThanOrEqual(4);
    const genes = (await (await fetch(`${sidecar.url}/genes`)).json()) as { gene: string; variant_count: number }[];
    const countOf = new Map(genes.map((g) => [g.gene, g.variant_count]));
    for (const [href, count] of ring) {
      await open(href);
      expect(numberIn(await page.getByTestId('fig-total').textContent()), href).toBe(count);
      // The tiles add up to the same figure, each as the gene list counts it.
      let sum = 0;
      for (const tile of await page.locator('a.tile[data-gene]').all()) {
        const symbol = (await tile.getAttribute('data-gene')) ?? '';
        const snps = numberIn(await tile.locator('.sym + .small').textContent());
        expect(snps, `${href} ${symbol}`).toBe(countOf.get(symbol) ?? 0);
        // A gene the table lacks is said to be so, not "not detected".
        if ((await tile.getByTestId('gene-not-indexed').count()) > 0) {
          expect(await tile.textContent()).not.toContain('not detected in your genome');
        }
        sum += snps;
      }
      expect(sum, href).toBe(count);
    }
    await open('/domains/nutrition');
    await screenshot(page, 'walk-domain');

    await open('/genes');
    expect(await page.getByTestId('gene-summary').textContent()).toContain(`${genes.length.toLocaleString('en-US')} genes`);
    const annotated = genes.reduce((a, g) => a + g.variant_count, 0);
    expect(await page.getByTestId('gene-summary').textContent()).toContain(`${annotated.toLocaleString('en-US')} annotated variants`);

    await open('/tags');
    expect(await page.getByTestId('tag-summary').textContent()).toBe('25 categories');
  });

  it('the variant table pages, sorts and finds a marker across the whole genome', async () => {
    await open('/dashboard');
    const n = inserted.toLocaleString('en-US');
    await page.getByTestId('page-next').click();
    await expect.poll(() => page.getByTestId('row-count').textContent()).toBe(`501–1,000 of ${n}`);
    const rsid = (await page.locator('[data-testid=variant-table] tbody tr.row td.rsid a').nth(123).textContent()) ?? '';
    await page.getByTestId('gene-filter').fill(rsid);
    await expect.poll(() => page.locator('[data-testid=variant-table][data-state=loaded] tbody tr.row').getAttribute('data-rsid')).toBe(rsid);
    expect(await page.getByTestId('row-count').textContent()).toBe('1 variant');
    await page.getByTestId('gene-filter').fill('');
    await page.getByTestId('sort-magnitude').click();
    await expect.poll(() => page.getByTestId('sort-magnitude').getAttribute('aria-pressed')).toBe('true');
    await page.locator('[data-testid=variant-table][data-state=loaded]').waitFor();
  });

  it('after a restart the asked-for screen waits for the unlock and then shows the same figures', async () => {
    stopped.push(sidecar);
    await stopCleanly(sidecar);
    await bootSidecar();
    const [href, count] = ring.find(([, c]) => c > 0)!;
    requests.clear();
    await page.goto(`${ui.url}${href}`);
    await page.waitForURL(`${ui.url}/onboarding?next=${encodeURIComponent(href)}`);
    // Nothing was asked of the locked store before the lock check answered.
    expect(requests.paths().filter((p) => p !== '/auth/lock-status')).toEqual([]);
    const form = page.getByTestId('unlock-form');
    await form.getByPlaceholder('············').fill(PASSPHRASE);
    await form.getByRole('button', { name: 'unlock' }).click();
    await page.waitForURL(`${ui.url}${href}`, { timeout: 60_000 });
    await page.locator('main[data-state=loaded]').waitFor();
    expect(numberIn(await page.getByTestId('fig-total').textContent())).toBe(count);
    await open('/dashboard');
    expect(await ringCounts()).toEqual(ring);
    await expect.poll(() => page.getByTestId('status-strip').textContent()).toContain(`variants · ${inserted.toLocaleString('en-US')}`);
  }, 120_000);

  it('no request of the walk ended in a server error', () => {
    expect(serverErrors).toEqual([]);
    for (const s of [...stopped, sidecar]) expect(s.stderr()).not.toContain('http.unhandled_error');
  });
});

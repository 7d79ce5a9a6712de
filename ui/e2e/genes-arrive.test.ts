// The first session on a new machine: the gene table is still on its way when the user imports,
// so the import names genes from the built-in list; when the table arrives the backend rewrites the
// genes by itself, the status strip says so while it works, and the open screens show the new genes
// without a restart.

import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { createServer, type Server } from 'node:http';
import { mkdirSync, rmSync } from 'node:fs';
import { gzipSync } from 'node:zlib';
import path from 'node:path';
import type { Page } from 'playwright-core';
import {
  desktopPage,
  launchBrowser,
  startSidecar,
  startUi,
  tempDir,
  type Browser,
  type Sidecar,
  type UiServer,
  stopCleanly
} from './harness';

// APOE is in the built-in list; PCSK9 only in the table.
const TABLE = gzipSync(
  [
    ['NM_000041', 'chr19', '+', 45409038, 45412650, 'APOE'],
    ['NM_174936', 'chr1', '+', 55505221, 55530525, 'PCSK9']
  ]
    .map(([name, chrom, strand, start, end, symbol]) =>
      [0, name, chrom, strand, start, end, start, end, 1, `${start},`, `${end},`, 0, symbol, 'cmpl', 'cmpl', '0,'].join('\t')
    )
    .join('\n') + '\n'
);

const EXPORT = [
  '# rsid\tchromosome\tposition\tgenotype',
  'rs429358\t19\t45411941\tTC',
  'rs7412\t19\t45412079\tCC',
  'rs11591147\t1\t55505647\tGG',
  'rs505151\t1\t55529187\tAA',
  'rs4477212\t1\t82154\tAA'
].join('\n');

let home: string;
let ui: UiServer;
let sidecar: Sidecar;
let browser: Browser;
let page: Page;
let ucsc: Server;
let tableAsked = 0;
let releaseTable: () => void = () => undefined;
const tableReleased = new Promise<void>((resolve) => (releaseTable = resolve));

beforeAll(async () => {
  home = tempDir('kesto-e2e-home-');
  mkdirSync(path.join(home, '.kesto'), { mode: 0o700 }); // no gene table in it
  ucsc = createServer((req, res) => {
    tableAsked++;
    void tableReleased.then(() => res.writeHead(200, { 'Content-Type': 'application/gzip' }).end(TABLE));
  });
  await new Promise<void>((resolve) => ucsc.listen(0, '127.0.0.1', resolve));
  const port = (ucsc.address() as { port: number }).port;
  ui = await startUi();
  sidecar = await startSidecar(home, {
    KESTO_CORS_EXTRA_ORIGINS: JSON.stringify([ui.url]),
    KESTO_REFGENE_URL: `http://127.0.0.1:${port}/refGene.txt.gz`
  });
  browser = await launchBrowser();
  page = await desktopPage(browser.context, () => sidecar.port);
});

afterAll(async () => {
  releaseTable();
  await browser?.close();
  if (sidecar) await stopCleanly(sidecar);
  await ui?.close();
  await new Promise((resolve) => ucsc?.close(resolve));
  rmSync(home, { recursive: true, force: true });
});

const notable = () => page.getByTestId('notable-card').locator('.chip').allTextContents();
const strip = () => page.getByTestId('status-strip').textContent();

describe('genes right after the first import', () => {
  it('an import made while the table is on its way shows the built-in genes, and the new ones once it arrives', async () => {
    await expect.poll(() => tableAsked, { timeout: 10_000 }).toBe(1); // fetched at start
    const form = new FormData();
    form.append('file', new Blob([EXPORT]), 'genome_export.txt');
    const imported = await fetch(`${sidecar.url}/upload/genome`, { method: 'POST', body: form });
    expect(imported.status).toBe(200);

    await page.goto(`${ui.url}/dashboard`);
    await expect.poll(notable, { timeout: 10_000 }).toEqual(['APOE']);
    await expect.poll(strip).toContain('genes · updating…');

    releaseTable();
    await expect.poll(notable, { timeout: 20_000 }).toEqual(['APOE', 'PCSK9']);
    await expect.poll(strip).not.toContain('genes · updating');
    expect(tableAsked).toBe(1);

    await page.goto(`${ui.url}/genes`);
    await page.locator('main.genes[data-state=loaded]').waitFor();
    expect(await page.getByTestId('gene-summary').textContent()).toContain('2 genes');
  });
});

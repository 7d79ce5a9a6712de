// Every screen in a phone-sized window (390 × 844, the width of a common phone) with a genome of
// realistic scale and a generated gene table: nothing scrolls the page sideways, tables scroll as a
// whole inside their cards, figures stay on one line, the chromosome chart's labels stay readable,
// and the status strip stays a strip.

import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { execFileSync } from 'node:child_process';
import { appendFileSync, mkdirSync, readFileSync, rmSync } from 'node:fs';
import path from 'node:path';
import type { Page } from 'playwright-core';
import {
  BIN_DIR,
  RS429358_PAGE,
  desktopPage,
  generateExport,
  launchBrowser,
  openSettled,
  screenshot,
  startSidecar,
  startSnpediaStandin,
  startUi,
  stopCleanly,
  tempDir,
  type Browser,
  type Sidecar,
  type Standin,
  type UiServer
} from './harness';

const PHONE = { width: 390, height: 844 };

let home: string;
let files: string;
let ui: UiServer;
let sidecar: Sidecar;
let snpedia: Standin;
let browser: Browser;
let page: Page;
let firstGene = '';
let firstRsid = '';

beforeAll(async () => {
  home = tempDir('kesto-e2e-home-');
  files = tempDir('kesto-e2e-files-');
  mkdirSync(path.join(home, '.kesto'), { mode: 0o700 });
  execFileSync(path.join(BIN_DIR, 'kesto-genome-gen'), [
    '--refgene', '20000', '--seed', '7', '-o', path.join(home, '.kesto', 'refGene_hg19.txt.gz')
  ]);
  const exportFile = generateExport(files, 120_000, 7);
  // One marker SNPedia (the stand-in) has a page for, so the variant screen shows its figures.
  appendFileSync(exportFile, 'rs429358\t19\t45411941\tCT\n');
  snpedia = await startSnpediaStandin({ Rs429358: RS429358_PAGE });
  ui = await startUi();
  sidecar = await startSidecar(home, {
    KESTO_CORS_EXTRA_ORIGINS: JSON.stringify([ui.url]),
    KESTO_SNPEDIA_API_URL: snpedia.url
  });
  // The gene endpoints load the table, so the import names genes from it.
  await fetch(`${sidecar.url}/genes/APOE`);
  const form = new FormData();
  form.append('file', new Blob([readFileSync(exportFile)]), path.basename(exportFile));
  const upload = await fetch(`${sidecar.url}/upload/genome`, { method: 'POST', body: form });
  expect(upload.status, await upload.clone().text()).toBe(200);
  const genes = (await (await fetch(`${sidecar.url}/genes`)).json()) as { gene: string; variant_count: number }[];
  firstGene = [...genes].sort((a, b) => b.variant_count - a.variant_count)[0].gene;
  const variants = (await (await fetch(`${sidecar.url}/variants?gene=${firstGene}&limit=1`)).json()) as {
    variants: { rsid: string }[];
  };
  firstRsid = variants.variants[0].rsid;
  browser = await launchBrowser();
  page = await desktopPage(browser.context, () => sidecar.port);
  await page.setViewportSize(PHONE);
});

afterAll(async () => {
  await browser?.close();
  if (sidecar) await stopCleanly(sidecar);
  await snpedia?.close();
  await ui?.close();
  rmSync(home, { recursive: true, force: true });
  rmSync(files, { recursive: true, force: true });
});

const visit = (route: string) => openSettled(page, `${ui.url}${route}`);

/** What a phone-sized window gets wrong, measured in the page. */
function layoutFaults(page: Page): Promise<string[]> {
  return page.evaluate(() => {
    const faults: string[] = [];
    const describe = (el: Element) =>
      `${el.tagName.toLowerCase()}${el.id ? `#${el.id}` : ''}${[...el.classList].map((c) => `.${c}`).join('')}` +
      `${el.getAttribute('data-testid') ? `[${el.getAttribute('data-testid')}]` : ''}`;
    const width = window.innerWidth;
    if (document.documentElement.scrollWidth > width) {
      faults.push(`the page scrolls sideways: ${document.documentElement.scrollWidth} > ${width}`);
    }
    // Anything visible that reaches past the window's right edge without a scrolling box around it.
    const scrolls = (el: Element | null): boolean => {
      for (let e = el; e && e !== document.body; e = e.parentElement) {
        const o = getComputedStyle(e).overflowX;
        if (o === 'auto' || o === 'scroll' || o === 'hidden' || o === 'clip') return true;
      }
      return false;
    };
    for (const el of document.querySelectorAll('main *, nav *, [data-testid=status-strip] *')) {
      const r = el.getBoundingClientRect();
      if (r.width === 0 || r.height === 0) continue;
      if (r.right > width + 1 && !scrolls(el.parentElement)) {
        faults.push(`${describe(el)} reaches ${Math.round(r.right)} px, past the window's ${width}`);
      }
    }
    // A table fits its box, or its box scrolls it as a whole.
    for (const table of document.querySelectorAll('main table')) {
      const box = table.parentElement!;
      const o = getComputedStyle(box).overflowX;
      if (table.getBoundingClientRect().width > box.clientWidth + 1 && o !== 'auto' && o !== 'scroll') {
        faults.push(`${describe(table)} is wider than ${describe(box)}, which does not scroll`);
      }
    }
    // Figures stay on one line.
    for (const fig of document.querySelectorAll('main .fig, main [data-testid^=fig-]')) {
      const style = getComputedStyle(fig);
      const line = parseFloat(style.lineHeight) || parseFloat(style.fontSize) * 1.3;
      if (fig.getBoundingClientRect().height > line * 1.6) faults.push(`figure ${describe(fig)} "${fig.textContent}" wraps`);
    }
    // Chart labels stay readable: at least 9 px tall on screen.
    for (const label of document.querySelectorAll('main svg text')) {
      const h = label.getBoundingClientRect().height;
      if (h > 0 && h < 9) faults.push(`chart label "${label.textContent}" is ${h.toFixed(1)} px tall`);
    }
    // The status strip stays a strip: at most two rows of its pills.
    const strip = document.querySelector('[data-testid=status-strip]');
    if (strip) {
      const rows = new Set([...strip.children].map((c) => Math.round(c.getBoundingClientRect().top)).filter((t) => t > -1));
      if (rows.size > 2) faults.push(`the status strip takes ${rows.size} rows`);
    }
    return faults;
  });
}

describe('a phone-sized window', () => {
  const routes = () => [
    '/',
    '/upload',
    '/dashboard',
    '/genes',
    `/genes/${firstGene}`,
    '/domains/brain_health',
    '/domains/pharma',
    '/tags',
    '/tags/longevity',
    `/variants/${firstRsid}`,
    '/variants/rs429358',
    '/chat',
    '/settings',
    '/privacy'
  ];

  it('lays out every screen within its width', async () => {
    const found: Record<string, string[]> = {};
    for (const route of routes()) {
      await visit(route);
      const faults = await layoutFaults(page);
      if (faults.length) found[route] = faults;
      await screenshot(page, `phone${route.replace(/[^a-z0-9]+/gi, '-')}`);
    }
    expect(found).toEqual({});
  });
});

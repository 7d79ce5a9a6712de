// Import and unlock in the browser: start screen, first import with a passphrase, the dashboard's filters, the
// replace dialog, and the unlock screen after a restart of the sidecar.

import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { readFileSync, rmSync } from 'node:fs';
import path from 'node:path';
import type { Page } from 'playwright-core';
import {
  desktopPage,
  generateExport,
  launchBrowser,
  makeHome,
  recordBackendRequests,
  screenshot,
  startSidecar,
  startUi,
  tempDir,
  type Browser,
  type Sidecar,
  type UiServer,
  stopCleanly
} from './harness';

const PASSPHRASE = 'correct horse battery';

let home: string;
let files: string;
let ui: UiServer;
let sidecar: Sidecar | null = null;
let browser: Browser;
let page: Page;
let requests: ReturnType<typeof recordBackendRequests>;
let exportFile: string;
let inserted = 0;

async function bootSidecar() {
  sidecar = await startSidecar(home, { KESTO_CORS_EXTRA_ORIGINS: JSON.stringify([ui.url]) });
  ui.setBackend(sidecar.url);
}

beforeAll(async () => {
  home = makeHome();
  files = tempDir('kesto-e2e-files-');
  exportFile = generateExport(files, 20_000, 7);
  ui = await startUi();
  await bootSidecar();
  // A system whose language writes "600.000": the screens still write every number one way.
  browser = await launchBrowser({ locale: 'de-DE' });
  page = await desktopPage(browser.context, () => sidecar?.port ?? null);
  requests = recordBackendRequests(page, () => sidecar!.url);
});

afterAll(async () => {
  await browser?.close();
  if (sidecar) await stopCleanly(sidecar);
  await ui?.close();
  rmSync(home, { recursive: true, force: true });
  rmSync(files, { recursive: true, force: true });
});

async function summary() {
  return (await (await fetch(`${sidecar!.url}/summary`)).json()) as {
    variant_count: number;
    by_chrom: Record<string, number>;
    genome: { filename: string } | null;
  };
}

describe('import and dashboard', () => {
  it('the start screen reaches the backend and offers the import', async () => {
    await page.goto(`${ui.url}/`);
    const action = page.getByTestId('primary-action');
    await expect.poll(() => action.textContent()).toBe('Upload your genome');
    expect(await action.getAttribute('href')).toBe('/upload');
    expect(requests.paths()).toContain('/summary');
    await screenshot(page, 'start');
  });

  it('the first import asks for a passphrase, encrypts, imports and opens the dashboard', async () => {
    await page.goto(`${ui.url}/upload`);
    await page.getByTestId('file-input').setInputFiles(exportFile);
    const dialog = page.getByTestId('passphrase-dialog');
    await dialog.waitFor();
    expect(requests.paths().filter((p) => p.startsWith('/upload/genome'))).toEqual([]);

    const [first, second] = [dialog.getByPlaceholder('Passphrase (min 8 characters)'), dialog.getByPlaceholder('Confirm passphrase')];
    await first.fill('short');
    await second.fill('short');
    await dialog.getByRole('button', { name: 'Encrypt & upload' }).click();
    await expect.poll(() => page.getByTestId('passphrase-error').textContent()).toBe('Passphrase must be at least 8 characters.');
    await first.fill(PASSPHRASE);
    await second.fill(`${PASSPHRASE}!`);
    await dialog.getByRole('button', { name: 'Encrypt & upload' }).click();
    await expect.poll(() => page.getByTestId('passphrase-error').textContent()).toBe('Passphrases do not match.');
    expect(requests.paths().filter((p) => p.startsWith('/auth/enable-encryption'))).toEqual([]);

    await second.fill(PASSPHRASE);
    const uploaded = page.waitForResponse((r) => r.url().endsWith('/upload/genome'), { timeout: 60_000 });
    await dialog.getByRole('button', { name: 'Encrypt & upload' }).click();
    const answer = await (await uploaded).json();
    inserted = answer.variants_inserted;
    expect(inserted).toBeGreaterThan(15_000);

    // the same file went up, once, without being chosen again, and the store is encrypted now
    expect(answer.filename).toBe(path.basename(exportFile));
    expect(requests.all().filter((r) => r.url().endsWith('/upload/genome'))).toHaveLength(1);
    const enable = requests.all().findIndex((r) => r.url().endsWith('/auth/enable-encryption'));
    expect(enable).toBeGreaterThanOrEqual(0);
    expect(enable).toBeLessThan(requests.all().findIndex((r) => r.url().endsWith('/upload/genome')));
    const status = await (await fetch(`${sidecar!.url}/auth/lock-status`)).json();
    expect(status).toMatchObject({ encryption_enabled: true, locked: false });
    expect(readFileSync(path.join(home, '.kesto', 'db.sqlite')).subarray(0, 15).toString()).not.toBe('SQLite format 3');

    // Straight on to the dashboard once the backend has answered: no wait made up by the page.
    await page.waitForURL(`${ui.url}/dashboard`, { timeout: 10_000 });
    const chromCard = page.getByTestId('chrom-card');
    await expect.poll(() => chromCard.textContent(), { timeout: 10_000 }).toContain(`n = ${inserted.toLocaleString('en-US')}`);
    await expect.poll(() => page.getByTestId('status-strip').textContent()).toContain(`variants · ${inserted.toLocaleString('en-US')}`);
    const s = await summary();
    expect(s.variant_count).toBe(inserted);
    expect(await page.locator('[data-testid=chrom-card] g.bar').count()).toBe(Object.keys(s.by_chrom).length);
    await page.locator('[data-testid=variant-table][data-state=loaded]').waitFor();
    expect(await page.locator('[data-testid=variant-table] tbody tr.row').count()).toBe(500);
    expect(requests.paths()).toContain('/variants?limit=500&offset=0');
    // The ring and the notable genes come from the whole genome's gene list.
    expect(requests.paths()).toContain('/genes');
    expect(requests.paths().filter((p) => p.includes('annotated_only'))).toEqual([]);
    await page.locator('[data-testid=domain-card][data-loaded=true]').waitFor();
    await screenshot(page, 'dashboard');
  });

  it('a chromosome click filters the table, a second click clears it', async () => {
    const tableRequests = () => requests.paths().filter((p) => p.startsWith('/variants?limit=500'));
    requests.clear();
    await page.locator('[data-testid=chrom-card] g.bar[data-chrom="X"]').click();
    await page.locator('[data-testid=variant-table][data-state=loaded]').waitFor();
    expect(tableRequests()).toEqual(['/variants?limit=500&offset=0&chrom=X']);
    const chroms = await page.locator('[data-testid=variant-table] tbody tr.row td:nth-child(2)').allTextContents();
    expect(chroms.length).toBeGreaterThan(0);
    expect(new Set(chroms)).toEqual(new Set(['X']));
    expect(await page.getByTestId('variant-card').locator('.label').first().textContent()).toContain('· chrX');

    requests.clear();
    await page.locator('[data-testid=chrom-card] g.bar[data-chrom="X"]').click();
    await page.locator('[data-testid=variant-table][data-state=loaded]').waitFor();
    expect(tableRequests()).toEqual(['/variants?limit=500&offset=0']);
    expect(await page.getByTestId('variant-card').locator('.label').first().textContent()).toBe('variants');
  });

  it('typing "apoe" queries gene=APOE once, after the pause', async () => {
    requests.clear();
    await page.getByTestId('gene-filter').pressSequentially('apoe', { delay: 40 });
    await expect.poll(() => requests.paths().filter((p) => p.startsWith('/variants?'))).toEqual([
      '/variants?limit=500&offset=0&gene=APOE'
    ]);
    await page.locator('[data-testid=variant-table][data-state=loaded]').waitFor();
    await page.waitForTimeout(400);
    expect(requests.paths().filter((p) => p.startsWith('/variants?'))).toHaveLength(1);
  });

  it('the table counts its rows, turns pages, finds a marker by its rsid and reads genotypes as users write them', async () => {
    const table = page.getByTestId('variant-table');
    const count = page.getByTestId('row-count');
    const all = inserted.toLocaleString('en-US');
    await page.getByTestId('gene-filter').fill('');
    await expect.poll(() => count.textContent()).toBe(`500 of ${all}`);
    const genotypes = await table.locator('tbody tr.row td:nth-child(4)').allTextContents();
    expect(genotypes.filter((g) => g.includes(';'))).toEqual([]);
    const positions = await table.locator('tbody tr.row td:nth-child(3)').allTextContents();
    expect(positions.some((p) => /^\d{1,3}(,\d{3})+$/.test(p))).toBe(true);

    requests.clear();
    await page.getByTestId('page-next').click();
    await expect.poll(() => count.textContent()).toBe(`501–1,000 of ${all}`);
    expect(requests.paths().filter((p) => p.startsWith('/variants?'))).toEqual(['/variants?limit=500&offset=500']);
    const rsid = (await table.locator('tbody tr.row td.rsid a').first().textContent())!;

    requests.clear();
    await page.getByTestId('gene-filter').fill(rsid.toUpperCase());
    await expect.poll(() => count.textContent()).toBe('1 variant');
    expect(requests.paths().filter((p) => p.startsWith('/variants?'))).toEqual([
      `/variants?limit=500&offset=0&rsid=${rsid.toLowerCase()}`
    ]);
    expect(await table.locator('tbody tr.row td.rsid a').allTextContents()).toEqual([rsid]);

    // Nothing of SNPedia is cached for this genome: the ranking says so instead of an empty table.
    await page.getByTestId('gene-filter').fill('');
    await expect.poll(() => count.textContent()).toBe(`500 of ${all}`);
    await page.getByTestId('sort-magnitude').click();
    await expect.poll(() => table.textContent()).toContain('no marker here has a SNPedia magnitude yet');
    expect(await page.getByTestId('sort-magnitude').getAttribute('aria-pressed')).toBe('true');
    await page.getByTestId('sort-position').click();
    await expect.poll(() => count.textContent()).toBe(`500 of ${all}`);
  });

  it('a second import shows the replace dialog, and Cancel sends nothing', async () => {
    await page.goto(`${ui.url}/upload`);
    requests.clear();
    await page.getByTestId('file-input').setInputFiles(exportFile);
    const dialog = page.getByTestId('replace-dialog');
    await dialog.waitFor();
    const text = await dialog.textContent();
    expect(text).toContain(path.basename(exportFile));
    expect(text).toContain(inserted.toLocaleString('en-US'));
    await screenshot(page, 'replace-dialog');
    await dialog.getByRole('button', { name: 'Cancel' }).click();
    await dialog.waitFor({ state: 'detached' });
    await page.waitForTimeout(300);
    expect(requests.paths().filter((p) => !p.startsWith('/summary') && !p.startsWith('/auth/lock-status'))).toEqual([]);
    expect(requests.all().filter((r) => r.method() !== 'GET')).toEqual([]);
  });

  it('after a restart the app lands on the unlock screen; a wrong passphrase is refused, the right one opens it', async () => {
    await stopCleanly(sidecar!);
    sidecar = null;
    await bootSidecar();
    expect((await (await fetch(`${sidecar!.url}/auth/lock-status`)).json()).locked).toBe(true);

    requests.clear();
    await page.goto(`${ui.url}/dashboard`);
    await page.waitForURL(`${ui.url}/onboarding?next=%2Fdashboard`);
    const form = page.getByTestId('unlock-form');
    await form.waitFor();
    // Nothing was asked of the locked store: the dashboard waited for the lock check.
    expect(requests.paths().filter((p) => p !== '/auth/lock-status')).toEqual([]);
    expect(await page.title()).toBe('KESTO — Unlock');
    await screenshot(page, 'unlock');

    const field = form.getByPlaceholder('············');
    requests.clear();
    await field.fill('seven77');
    await form.getByRole('button', { name: 'unlock' }).click();
    await expect.poll(() => page.getByTestId('unlock-error').textContent()).toBe('Passphrase must be at least 8 characters.');
    expect(requests.paths().filter((p) => p.startsWith('/auth/unlock'))).toEqual([]);

    await field.fill('not the passphrase');
    await form.getByRole('button', { name: 'unlock' }).click();
    await expect.poll(() => page.getByTestId('unlock-error').textContent(), { timeout: 30_000 }).toBe('wrong passphrase');
    expect(await field.inputValue()).toBe('not the passphrase');

    await field.fill(PASSPHRASE);
    await form.getByRole('button', { name: 'unlock' }).click();
    // Back to the screen that was asked for.
    await page.waitForURL(`${ui.url}/dashboard`, { timeout: 30_000 });
    await expect.poll(() => page.getByTestId('chrom-card').textContent()).toContain(`n = ${inserted.toLocaleString('en-US')}`);
  });

  it('the unlock screen opened while unlocked goes to "/"; the guard skips exempt screens and runs after navigation', async () => {
    // A lock check that fails with an answer of its own leaves the form shown.
    await page.route('**/auth/lock-status', (route) =>
      route.fulfill({
        status: 500,
        contentType: 'application/json',
        headers: { 'access-control-allow-origin': '*' },
        body: '{"detail":"store unavailable"}'
      })
    );
    await page.goto(`${ui.url}/onboarding`);
    await page.getByTestId('unlock-form').waitFor();
    await page.waitForTimeout(300);
    expect(page.url()).toBe(`${ui.url}/onboarding`);
    await page.unroute('**/auth/lock-status');

    await page.goto(`${ui.url}/onboarding`);
    await page.waitForURL(`${ui.url}/`);
    expect((await fetch(`${sidecar!.url}/auth/lock`, { method: 'POST' })).ok).toBe(true);
    await page.goto(`${ui.url}/terms`);
    await page.getByRole('heading', { name: 'Terms of use' }).waitFor();
    await page.waitForTimeout(500);
    expect(page.url()).toBe(`${ui.url}/terms`);
    // a client-side navigation from there runs the guard again
    await page.locator('a.brand').click();
    await page.waitForURL(`${ui.url}/onboarding`);
  });
});

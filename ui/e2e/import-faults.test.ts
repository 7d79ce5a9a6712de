// The import screen's hard cases in the browser: leaving while a file goes up, a second file while
// the first is starting, a paste while a dialog asks about the chosen file, a broken upload; and the
// keyboard in its dialogs. The sidecar's store is encrypted before the first test, so a chosen file
// goes straight to the import (or to the replace dialog once a genome is stored).

import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { rmSync } from 'node:fs';
import path from 'node:path';
import type { Page, Request, Route } from 'playwright-core';
import {
  desktopPage,
  gate,
  generateExport,
  launchBrowser,
  makeHome,
  recordBackendRequests,
  startSidecar,
  startUi,
  stopCleanly,
  tempDir,
  type Browser,
  type Sidecar,
  type UiServer
} from './harness';

let home: string;
let files: string;
let ui: UiServer;
let sidecar: Sidecar;
let browser: Browser;
let page: Page;
let requests: ReturnType<typeof recordBackendRequests>;
let first: string;
let second: string;
/** The sidecar's summary of its empty store, as it answered before the first import. */
let emptySummary: string;
const PASSPHRASE = 'correct horse battery';

beforeAll(async () => {
  home = makeHome();
  files = tempDir('kesto-e2e-files-');
  first = generateExport(files, 3_000, 11, 'genome_first.txt');
  second = generateExport(files, 3_000, 12, 'genome_second.txt');
  ui = await startUi();
  sidecar = await startSidecar(home, { KESTO_CORS_EXTRA_ORIGINS: JSON.stringify([ui.url]) });
  const enabled = await fetch(`${sidecar.url}/auth/enable-encryption`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ passphrase: PASSPHRASE })
  });
  expect(enabled.status).toBe(200);
  emptySummary = await (await fetch(`${sidecar.url}/summary`)).text();
  expect(JSON.parse(emptySummary)).toMatchObject({ genome: null, variant_count: 0 });
  browser = await launchBrowser();
  page = await desktopPage(browser.context, () => sidecar.port);
  requests = recordBackendRequests(page, () => sidecar.url);
});

afterAll(async () => {
  await browser?.close();
  if (sidecar) await stopCleanly(sidecar);
  await ui?.close();
  rmSync(home, { recursive: true, force: true });
  rmSync(files, { recursive: true, force: true });
});

const uploads = () => requests.all().filter((r) => r.url().endsWith('/upload/genome'));

/** Opens the import screen once the frame has the summary (the screen then decides at once). */
async function openUpload() {
  await page.goto(`${ui.url}/upload`);
  await page.getByTestId('status-strip').waitFor();
  await page.waitForFunction(() => document.querySelector('[data-testid=file-input]') !== null);
  await page.waitForLoadState('networkidle');
  requests.clear();
}

async function storedFilename(): Promise<string | null> {
  const summary = (await (await fetch(`${sidecar.url}/summary`)).json()) as { genome: { filename: string } | null };
  return summary.genome?.filename ?? null;
}

describe('the import screen', () => {
  it('a broken upload ends in an error and the screen takes a file again', async () => {
    await openUpload();
    await page.route('**/upload/genome', (route) => route.abort('connectionreset'));
    try {
      await page.getByTestId('file-input').setInputFiles(first);
      await expect.poll(() => page.getByTestId('upload-error').textContent()).toBe(
        'The file could not be sent: the KESTO service did not answer.'
      );
      expect(await page.getByTestId('progress').count()).toBe(0);
      expect(await page.getByTestId('file-input').isEnabled()).toBe(true);
      // the error is announced
      expect(await page.getByRole('alert').filter({ hasText: 'did not answer' }).count()).toBe(1);
    } finally {
      await page.unroute('**/upload/genome');
    }
    expect(await storedFilename()).toBeNull();
  });

  it('leaving the screen while the file goes up aborts the upload', async () => {
    await openUpload();
    const held = gate();
    let arrived!: () => void;
    const reached = new Promise<void>((r) => (arrived = r));
    await page.route('**/upload/genome', async (route: Route) => {
      arrived();
      await held.promise;
      await route.continue().catch(() => undefined); // the page gave up on it
    });
    const failed = new Promise<Request>((resolve) =>
      page.on('requestfailed', (r) => r.url().endsWith('/upload/genome') && resolve(r))
    );
    try {
      await page.getByTestId('file-input').setInputFiles(first);
      await reached;
      await page.locator('a.back').click();
      await page.waitForURL(`${ui.url}/`);
      const request = await failed;
      expect(request.failure()?.errorText).toContain('ABORTED');
    } finally {
      held.open();
      await page.unroute('**/upload/genome');
    }
    expect(await storedFilename()).toBeNull();
  });

  it('a second file chosen while the first is starting is ignored: one import, of the first file', async () => {
    await openUpload();
    // hold the screen at its lock-state question, the moment before the upload starts
    const held = gate();
    await page.route('**/auth/lock-status', async (route) => {
      await held.promise;
      await route.continue();
    });
    try {
      const input = page.getByTestId('file-input');
      await input.setInputFiles(first);
      await expect.poll(() => requests.paths()).toContain('/auth/lock-status');
      await input.setInputFiles(second);
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(r)));
      held.open();
      await page.waitForURL(`${ui.url}/dashboard`, { timeout: 30_000 });
    } finally {
      await page.unroute('**/auth/lock-status');
    }
    expect(uploads()).toHaveLength(1);
    expect(await storedFilename()).toBe(path.basename(first));
  });

  it('a file pasted while the replace dialog is open is ignored: Replace imports the confirmed file', async () => {
    await openUpload();
    await page.getByTestId('file-input').setInputFiles(second);
    const dialog = page.getByTestId('replace-dialog');
    await dialog.waitFor();
    const pasted = await page.evaluate(() => {
      const data = new DataTransfer();
      data.items.add(new File(['# pasted\n'], 'pasted.txt', { type: 'text/plain' }));
      const event = new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true });
      document.body.dispatchEvent(event);
      return data.files.length;
    });
    expect(pasted).toBe(1);
    const answer = page.waitForResponse((r) => r.url().endsWith('/upload/genome'), { timeout: 60_000 });
    await dialog.getByRole('button', { name: 'Replace' }).click();
    expect((await (await answer).json()).filename).toBe(path.basename(second));
    expect(uploads()).toHaveLength(1);
    await page.waitForURL(`${ui.url}/dashboard`, { timeout: 30_000 });
    expect(await storedFilename()).toBe(path.basename(second));
  });

  it('an import answered after the user left does not move them to the dashboard later', async () => {
    await openUpload();
    // The backend does its work; its answer is held until the user has left the screen.
    const held = gate();
    let processed!: () => void;
    const done = new Promise<void>((r) => (processed = r));
    await page.route('**/upload/genome', async (route: Route) => {
      const response = await route.fetch();
      processed();
      await held.promise;
      await route.fulfill({ response }).catch(() => undefined); // the page gave up on it
    });
    try {
      await page.getByTestId('file-input').setInputFiles(first);
      const dialog = page.getByTestId('replace-dialog');
      await dialog.waitFor();
      await dialog.getByRole('button', { name: 'Replace' }).click();
      await done;
      await page.locator('a.back').click();
      await page.waitForURL(`${ui.url}/`);
    } finally {
      held.open();
      await page.unroute('**/upload/genome');
    }
    await expect(page.waitForURL(`${ui.url}/dashboard`, { timeout: 3_000 })).rejects.toThrow();
    expect(page.url()).toBe(`${ui.url}/`);
  });
});

describe('the summary after a change', () => {
  it('an unlock asks for a fresh summary instead of taking the answer to a question asked while locked', async () => {
    expect(await storedFilename()).not.toBeNull();
    expect((await fetch(`${sidecar.url}/auth/lock`, { method: 'POST' })).status).toBe(200);
    // the frame's first summary request is held, and answered late with what it would have said
    // before the genome was stored
    const held = gate();
    let asked!: () => void;
    const askedOnce = new Promise<void>((r) => (asked = r));
    let calls = 0;
    await page.route(`${sidecar.url}/summary`, async (route) => {
      if (++calls > 1) return route.continue();
      asked();
      await held.promise;
      await route.fulfill({
        status: 200,
        contentType: 'application/json',
        headers: { 'access-control-allow-origin': '*' },
        body: emptySummary
      });
    });
    try {
      await page.goto(`${ui.url}/onboarding`);
      const form = page.getByTestId('unlock-form');
      await form.waitFor();
      await askedOnce;
      await form.getByPlaceholder('············').fill(PASSPHRASE);
      await form.getByRole('button', { name: 'unlock' }).click();
      await page.waitForURL(`${ui.url}/`, { timeout: 30_000 });
      await expect.poll(() => page.getByTestId('primary-action').textContent(), { timeout: 30_000 }).toBe('Open dashboard');
      held.open();
      // the late answer to the older question changes nothing
      await expect.poll(() => calls).toBeGreaterThan(1);
      await page.waitForLoadState('networkidle');
      expect(await page.getByTestId('primary-action').textContent()).toBe('Open dashboard');
      expect(await page.getByTestId('status-strip').textContent()).not.toContain('variants · 0');
    } finally {
      held.open();
      await page.unroute(`${sidecar.url}/summary`);
    }
  });
});

describe('dialogs and the keyboard', () => {
  it('the replace dialog: labelled, focus placed and kept inside, Escape cancels and gives focus back', async () => {
    await openUpload();
    await page.getByTestId('file-input').focus();
    await page.getByTestId('file-input').setInputFiles(second);
    const dialog = page.getByRole('dialog', { name: 'This will replace your current genome and all of its data.' });
    await dialog.waitFor();
    const focused = () => page.evaluate(() => document.activeElement?.textContent?.trim() ?? document.activeElement?.tagName);
    const inside = () => page.evaluate(() => !!document.activeElement?.closest('dialog[open]'));
    await expect.poll(focused).toBe('Cancel');
    await page.keyboard.press('Tab');
    expect(await focused()).toBe('Replace');
    await page.keyboard.press('Tab');
    expect(await focused()).toBe('Cancel');
    expect(await inside()).toBe(true);
    await page.keyboard.press('Shift+Tab');
    expect(await focused()).toBe('Replace');
    await page.keyboard.press('Shift+Tab');
    expect(await focused()).toBe('Cancel');
    await page.keyboard.press('Escape');
    await page.getByTestId('replace-dialog').waitFor({ state: 'detached' });
    expect(await page.evaluate(() => document.activeElement?.getAttribute('data-testid'))).toBe('file-input');
    expect(uploads()).toEqual([]);
  });

  it('the passphrase dialog puts focus in its first field and keeps Tab inside', async () => {
    // a store without encryption asks for a passphrase first
    const plainHome = makeHome();
    const plain = await startSidecar(plainHome, { KESTO_CORS_EXTRA_ORIGINS: JSON.stringify([ui.url]) });
    const own = await desktopPage(browser.context, () => plain.port);
    try {
      await own.goto(`${ui.url}/upload`);
      await own.waitForLoadState('networkidle');
      await own.getByTestId('file-input').setInputFiles(first);
      const dialog = own.getByRole('dialog', { name: 'Create a passphrase to encrypt your data on this device.' });
      await dialog.waitFor();
      const focusedLabel = () => own.evaluate(() => document.activeElement?.getAttribute('aria-label') ?? document.activeElement?.textContent?.trim());
      await expect.poll(focusedLabel).toBe('Passphrase (min 8 characters)');
      await own.keyboard.type('correct horse battery');
      await own.keyboard.press('Tab');
      expect(await focusedLabel()).toBe('Confirm passphrase');
      await own.keyboard.press('Tab'); // Cancel
      await own.keyboard.press('Tab'); // the disabled submit is skipped: back to the first field
      expect(await focusedLabel()).toBe('Passphrase (min 8 characters)');
      await own.keyboard.press('Escape');
      await dialog.waitFor({ state: 'detached' });
    } finally {
      await own.close();
      await stopCleanly(plain);
      rmSync(plainHome, { recursive: true, force: true });
    }
  });
});

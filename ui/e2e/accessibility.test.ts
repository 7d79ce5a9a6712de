// Every screen, and every dialog, checked by axe-core in the browser: no violation of serious or
// critical impact. The screens are visited in the states a user meets them in: with no genome, with
// the reference genome loaded, and with the store locked.

import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { rmSync } from 'node:fs';
import type { Page } from 'playwright-core';
import {
  desktopPage,
  generateExport,
  launchBrowser,
  makeHome,
  openSettled,
  seriousViolations,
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
let exportFile: string;

beforeAll(async () => {
  home = makeHome();
  files = tempDir('kesto-e2e-files-');
  exportFile = generateExport(files, 2_000, 5);
  ui = await startUi();
  sidecar = await startSidecar(home, { KESTO_CORS_EXTRA_ORIGINS: JSON.stringify([ui.url]) });
  browser = await launchBrowser();
  page = await desktopPage(browser.context, () => sidecar.port);
});

afterAll(async () => {
  await browser?.close();
  if (sidecar) await stopCleanly(sidecar);
  await ui?.close();
  rmSync(home, { recursive: true, force: true });
  rmSync(files, { recursive: true, force: true });
});

const visit = (path: string) => openSettled(page, `${ui.url}${path}`);

async function expectNoSeriousViolations(where: string) {
  const violations = await seriousViolations(page);
  expect(violations, where).toEqual([]);
}

const post = (path: string, body?: unknown) =>
  fetch(`${sidecar.url}${path}`, {
    method: 'POST',
    headers: body ? { 'Content-Type': 'application/json' } : {},
    body: body ? JSON.stringify(body) : undefined
  });

describe('accessibility', () => {
  it.each(['/', '/upload', '/dashboard', '/genes', '/tags', '/chat', '/settings'])('with no genome yet: %s', async (path) => {
    await visit(path);
    await expectNoSeriousViolations(path);
  });

  it('the passphrase dialog', async () => {
    await visit('/upload');
    await page.getByTestId('file-input').setInputFiles(exportFile);
    await page.getByTestId('passphrase-dialog').waitFor();
    await expectNoSeriousViolations('passphrase dialog');
    await page.keyboard.press('Escape');
    await page.getByTestId('passphrase-dialog').waitFor({ state: 'detached' });
  });

  describe('with the reference genome loaded', () => {
    beforeAll(async () => {
      expect((await post('/upload/reference?sex=female')).status).toBe(200);
    });

    it.each([
      '/',
      '/dashboard',
      '/chat',
      '/settings',
      '/genes',
      '/genes/APOE',
      '/genes/NOSUCHGENE',
      '/tags',
      '/tags/longevity',
      '/domains/brain_health',
      '/domains/astrology',
      '/variants/rs429358',
      '/variants/rs1',
      '/login',
      '/terms',
      '/privacy',
      '/demo',
      '/news',
      '/android',
      '/intron',
      '/no/such/screen'
    ])('%s', async (path) => {
      await visit(path);
      await expectNoSeriousViolations(path);
    });

    it('the chromosome chart is one tab stop; the arrow keys move between its bars', async () => {
      await visit('/dashboard');
      const bars = page.locator('[data-testid=chrom-card] g.bar');
      await bars.first().waitFor();
      const count = await bars.count();
      expect(count).toBeGreaterThan(2);
      expect(await page.locator('[data-testid=chrom-card] g.bar[tabindex="0"]').count()).toBe(1);
      const focusedChrom = () => page.evaluate(() => document.activeElement?.getAttribute('data-chrom') ?? null);
      await bars.first().focus();
      const first = await focusedChrom();
      await page.keyboard.press('ArrowRight');
      const second = await focusedChrom();
      expect(second).toBe(await bars.nth(1).getAttribute('data-chrom'));
      await page.keyboard.press('End');
      expect(await focusedChrom()).toBe(await bars.nth(count - 1).getAttribute('data-chrom'));
      await page.keyboard.press('Home');
      expect(await focusedChrom()).toBe(first);
      await page.keyboard.press('ArrowRight');
      await page.keyboard.press('Enter');
      await expect.poll(() => bars.nth(1).getAttribute('aria-pressed')).toBe('true');
      // the tab stop stays on the bar moved to, and Tab leaves the chart
      expect(await page.locator('[data-testid=chrom-card] g.bar[tabindex="0"]').getAttribute('data-chrom')).toBe(second);
      await page.keyboard.press('Tab');
      expect(await focusedChrom()).toBeNull();
      await page.keyboard.press('Shift+Tab');
      expect(await focusedChrom()).toBe(second);
    });

    it('the replace dialog', async () => {
      await visit('/upload');
      await page.getByTestId('file-input').setInputFiles(exportFile);
      await page.getByTestId('replace-dialog').waitFor();
      await expectNoSeriousViolations('replace dialog');
      await page.keyboard.press('Escape');
    });

    it('the delete dialog', async () => {
      await visit('/settings');
      await page.getByTestId('delete-open').click();
      await page.getByTestId('delete-dialog').waitFor();
      await expectNoSeriousViolations('delete dialog');
      await page.keyboard.press('Escape');
    });

    it('the unlock screen', async () => {
      expect((await post('/auth/enable-encryption', { passphrase: 'correct horse battery' })).status).toBe(200);
      expect((await post('/auth/lock')).status).toBe(200);
      await visit('/onboarding');
      await page.getByTestId('unlock-form').waitFor();
      await expectNoSeriousViolations('/onboarding');
    });
  });
});

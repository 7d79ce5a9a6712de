// The hosted demo page's sample-genome chat in the browser: the catalogue from the backend, a
// recorded answer replayed for the chosen sample, and a pair whose answer was never recorded.

import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { mkdirSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { launchBrowser, makeHome, screenshot, startSidecar, startUi, stopCleanly, type Browser, type Sidecar, type UiServer } from './harness';

let home: string;
let ui: UiServer;
let sidecar: Sidecar;
let browser: Browser;

beforeAll(async () => {
  home = makeHome();
  const cache = path.join(home, 'demo-cache');
  mkdirSync(cache);
  writeFileSync(
    path.join(cache, 'ref_male__apoe.json'),
    JSON.stringify({
      tokens: ['Your sample carries ', '**rs429358** CT ', '[1].'],
      citations: [{ n: 1, kind: 'snpedia', id: 'rs429358', title: 'rs429358', url: 'https://www.snpedia.com/index.php/Rs429358', excerpt: '' }],
      intent: 'high'
    })
  );
  ui = await startUi();
  sidecar = await startSidecar(home, { KESTO_CORS_EXTRA_ORIGINS: JSON.stringify([ui.url]), KESTO_DEMO_CACHE_DIR: cache });
  ui.setBackend(sidecar.url);
  browser = await launchBrowser();
});

afterAll(async () => {
  await browser?.close();
  if (sidecar) await stopCleanly(sidecar);
  await ui?.close();
  rmSync(home, { recursive: true, force: true });
});

describe('the sample-genome chat', () => {
  it('replays the recorded answer for the chosen sample and says when none was recorded', async () => {
    const page = await browser.context.newPage();
    await page.goto(`${ui.url}/intron`);
    const personas = page.getByTestId('demo-persona');
    await expect.poll(() => personas.allTextContents()).toEqual(['Sample · female reference', 'Sample · male reference']);
    await expect.poll(() => page.getByTestId('demo-questions').locator('button').count()).toBe(5);

    await personas.nth(1).click();
    await page.getByRole('button', { name: "What's my APOE type?" }).click();
    const answer = page.getByTestId('demo-answer').last();
    await expect.poll(() => answer.textContent(), { timeout: 10000 }).toContain('Your sample carries rs429358 CT');
    await expect.poll(() => page.getByTestId('demo-high-intent').count()).toBe(1);
    expect(await answer.locator('strong').textContent()).toBe('rs429358');
    await screenshot(page, 'intron-sample-chat');

    // The female sample has no recorded answers here: the backend's words are shown.
    await personas.nth(0).click();
    expect(await page.getByTestId('demo-answer').count()).toBe(0);
    await page.getByRole('button', { name: 'Am I a fast caffeine metabolizer?' }).click();
    await expect.poll(() => page.getByTestId('demo-answer').last().textContent(), { timeout: 10000 }).toContain(
      'Demo cache not found.'
    );
    await page.close();
  });
});

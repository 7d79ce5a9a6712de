// The settings screen in the browser against the real sidecar, whose local model server is a
// scripted stand-in of that server's own API: the engine panel from "starting" through a failed and
// a full download to "ready", the engine choice, the address of this computer, and the user's data
// controls (lock now, change passphrase, delete all my data) end to end.

import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { existsSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import path from 'node:path';
import type { Page, Request } from 'playwright-core';
import {
  desktopPage,
  gate,
  generateExport,
  launchBrowser,
  makeHome,
  screenshot,
  startSidecar,
  startUi,
  stopCleanly,
  tempDir,
  type Browser,
  type Sidecar,
  type UiServer
} from './harness';
import { downloadLines, startModelServer, type ModelServer } from './standins';

const PASSPHRASE = 'settings suite passphrase';
const NEW_PASSPHRASE = 'a brand new passphrase';
const WRONG_PASSPHRASE = 'not my passphrase at all';

let home: string;
let files: string;
let ui: UiServer;
let models: ModelServer;
let sidecar: Sidecar;
let browser: Browser;
let page: Page;
let sent: Request[] = [];

beforeAll(async () => {
  home = makeHome();
  files = tempDir('kesto-e2e-files-');
  models = await startModelServer();
  ui = await startUi();
  sidecar = await startSidecar(home, {
    KESTO_CORS_EXTRA_ORIGINS: JSON.stringify([ui.url]),
    KESTO_LOCAL_BASE_URL: models.url,
    // another provider is current at start, so that the local card offers "activate"
    KESTO_PROVIDER: 'openai'
  });
  ui.setBackend(sidecar.url);
  browser = await launchBrowser();
  page = await desktopPage(browser.context, () => sidecar.port);
  page.on('request', (r) => {
    if (r.url().startsWith(sidecar.url)) sent.push(r);
  });
});

beforeEach(() => {
  sent = [];
});

afterAll(async () => {
  await browser?.close();
  if (sidecar) {
    const stderr = sidecar.stderr();
    await stopCleanly(sidecar);
    // the passphrases went through the sidecar many times; its log never holds them
    for (const secret of [PASSPHRASE, NEW_PASSPHRASE, WRONG_PASSPHRASE]) expect(stderr).not.toContain(secret);
  }
  await models?.close();
  await ui?.close();
  rmSync(home, { recursive: true, force: true });
  rmSync(files, { recursive: true, force: true });
});

const panel = () => page.getByTestId('engine-panel');
const panelView = () => panel().getAttribute('data-view');
const panelText = async () => ((await panel().textContent()) ?? '').replace(/\s+/g, ' ').trim();
const sentPaths = () => sent.map((r) => `${r.method()} ${new URL(r.url()).pathname}`);

async function openSettings() {
  await page.goto(`${ui.url}/settings`);
  await page.getByRole('heading', { name: 'Local AI Engine', level: 1 }).waitFor();
  await expect.poll(panelView).not.toBe('checking');
}

describe('the local engine', () => {
  it('says it is starting while the model server does not answer', async () => {
    await openSettings();
    expect(await page.title()).toBe('KESTO — Settings');
    expect(await panelView()).toBe('starting');
    expect(await panelText()).toBe('Starting the local AI engine…');
    expect(await panel().getByRole('button').count()).toBe(0);
    expect(sentPaths()).toContain('GET /local-ai/status');
    const intro = await page.locator('main p.intro').textContent();
    expect(intro?.replace(/\s+/g, ' ').trim()).toBe(
      'KESTO runs on a local LLM on your own machine. Your genome is never sent to third-party cloud AI providers — your data stays yours, and no external AI vendor sees it.'
    );
    const card = page.getByTestId('provider-local');
    expect(await card.getByRole('heading').textContent()).toBe('Local AI Engine');
    expect(await card.textContent()).toContain('Ollama · LM Studio · any OpenAI-compatible endpoint — runs on your machine');
    expect(await card.getByLabel('Base URL').inputValue()).toBe(models.url);
    expect(await card.getByLabel('Model').inputValue()).toBe('qwen2.5:7b');
    expect(await card.getByLabel('Model').getAttribute('placeholder')).toBe('qwen2.5:7b');
  });

  it('offers the download once the server answers without the model; its failures show and the offer stays', async () => {
    await models.listen();
    models.models.splice(0, models.models.length, 'llama3.2:3b');
    await openSettings();
    expect(await panelView()).toBe('missing');
    expect(await panelText()).toContain(
      "Your private AI model isn't downloaded yet. It runs on this computer — your genome is never sent to a cloud AI provider. One-time download, ~4–5 GB."
    );
    const download = panel().getByRole('button', { name: 'Download AI model (qwen2.5:7b)' });
    await screenshot(page, 'settings-engine-missing');

    // the server reports the failure inside its download stream
    models.scriptPull({ lines: [{ status: 'pulling manifest' }, { error: 'pull model manifest: file does not exist' }] });
    await download.click();
    await expect.poll(() => page.getByTestId('engine-error').textContent()).toBe('pull model manifest: file does not exist');
    await expect.poll(panelView).toBe('missing');
    expect(models.pulls.at(-1)).toEqual({ model: 'qwen2.5:7b', stream: true });

    // the server refuses the download outright
    const refusal = JSON.stringify({ error: "pull model manifest: 412: the model 'qwen2.5:7b' requires a newer version" });
    models.scriptPull({ status: 500, body: refusal });
    await download.click();
    await expect.poll(() => page.getByTestId('engine-error').textContent()).toBe(`500: ${refusal}`);
    await expect.poll(panelView).toBe('missing');
    // each attempt asked for the status again afterwards
    expect(sentPaths().filter((p) => p === 'POST /local-ai/pull')).toHaveLength(2);
    expect(sentPaths().filter((p) => p === 'GET /local-ai/status')).toHaveLength(3);
  });

  it('a full download shows its progress, then the engine is ready', async () => {
    await openSettings();
    const held = gate();
    const total = 4_683_073_184;
    models.scriptPull({ lines: downloadLines(total, [0, 1_200_000_000, 1_920_000_000, total], { at: 2, wait: held.promise }) });
    await panel().getByRole('button', { name: 'Download AI model (qwen2.5:7b)' }).click();
    await expect.poll(() => page.getByTestId('engine-percent').textContent()).toBe('41%');
    expect(await panelView()).toBe('downloading');
    expect(await panelText()).toContain('Downloading qwen2.5:7b…');
    expect(await page.getByTestId('engine-status-text').textContent()).toBe(
      'pulling 2bada8a74506 · one-time ~4–5 GB download; you can keep using the app.'
    );
    expect(await panel().getByRole('progressbar').getAttribute('aria-valuenow')).toBe('41');
    // an earlier failure does not linger over a new attempt
    expect(await page.getByTestId('engine-error').count()).toBe(0);
    await screenshot(page, 'settings-engine-downloading');

    held.open();
    await expect.poll(panelView).toBe('ready');
    expect(await panelText()).toBe('Local AI ready · qwen2.5:7b installed, runs entirely on this computer.');
    expect(models.models).toContain('qwen2.5:7b');
    await screenshot(page, 'settings-engine-ready');

    // a later visit finds it ready straight away
    await openSettings();
    expect(await panelView()).toBe('ready');
  });

  it('leaving the screen does not stop a download; coming back shows it going on', async () => {
    models.models.splice(0, models.models.length);
    await openSettings();
    const held = gate();
    models.scriptPull({ lines: downloadLines(1000, [0, 250, 1000], { at: 1, wait: held.promise }) });
    await panel().getByRole('button', { name: 'Download AI model (qwen2.5:7b)' }).click();
    await expect.poll(() => page.getByTestId('engine-percent').textContent()).toBe('25%');
    // a client-side navigation away and back: the page, and its download, stay
    await page.getByRole('link', { name: 'Dashboard' }).click();
    await page.waitForURL(`${ui.url}/dashboard`);
    await page.getByRole('link', { name: 'Settings' }).click();
    await page.waitForURL(`${ui.url}/settings`);
    expect(await panelView()).toBe('downloading');
    expect(await page.getByTestId('engine-percent').textContent()).toBe('25%');
    held.open();
    await expect.poll(panelView).toBe('ready');
    expect(models.pulls).toHaveLength(4);
  });
});

describe('the engine choice', () => {
  it('"activate" makes the local engine current with the address and model of the fields', async () => {
    await openSettings();
    const card = page.getByTestId('provider-local');
    const button = page.getByTestId('activate-local');
    await expect.poll(() => button.textContent()).toContain('activate');
    expect(await card.getAttribute('data-current')).toBe('false');
    await expect.poll(() => page.getByTestId('status-strip').textContent()).toContain('provider · openai ◯');

    await card.getByLabel('Model').fill('qwen2.5:latest');
    const saved = page.waitForRequest((r) => r.method() === 'POST' && r.url() === `${sidecar.url}/settings`);
    await button.click();
    expect((await saved).postDataJSON()).toEqual({
      provider: 'local',
      model: 'qwen2.5:7b',
      local_base_url: models.url,
      local_model: 'qwen2.5:latest'
    });
    await expect.poll(() => page.getByTestId('save-message').textContent()).toContain('✓ provider switched');
    expect(await page.getByTestId('save-message').getAttribute('class')).toContain('teal');
    expect((await button.textContent())?.trim()).toBe('active');
    expect(await card.getByTestId('active-tag').textContent()).toBe('active');
    // the summary store was refreshed: the strip shows the new provider
    await expect.poll(() => page.getByTestId('status-strip').textContent()).toContain('provider · local ✓');
    const settings = await (await fetch(`${sidecar.url}/settings`)).json();
    expect(settings).toMatchObject({ provider: 'local', local_model: 'qwen2.5:latest', local_base_url: models.url });

    // "active" saves again
    await button.click();
    await expect.poll(() => sentPaths().filter((p) => p === 'POST /settings')).toHaveLength(2);
    await card.getByLabel('Model').fill('qwen2.5:7b');
    await button.click();
    await expect.poll(async () => (await (await fetch(`${sidecar.url}/settings`)).json()).local_model).toBe('qwen2.5:7b');
  });

  it('a question in the chat is answered by the local engine with the downloaded model', async () => {
    models.answer = 'Your local engine is answering: everything stays on this computer.';
    await page.getByRole('link', { name: 'Chat' }).click();
    await page.getByTestId('intro').waitFor();
    await page.getByTestId('chat-input').fill('Which engine answers me?');
    await page.getByTestId('chat-input').press('Enter');
    await page.locator('[data-testid=conversation][data-busy=false]').waitFor({ timeout: 30_000 });
    await expect.poll(() => page.getByTestId('entry-assistant').last().getByTestId('answer-text').textContent()).toContain(models.answer);
    expect(models.chats.at(-1)).toMatchObject({ model: 'qwen2.5:7b', stream: true });
  });
});

describe('the address of this computer', () => {
  it('is stored trimmed without the final "/", shown in use, and cleared', async () => {
    // an ordinary browser: inside the shell the frame drops the stored address at once
    const web = await browser.context.newPage();
    try {
      await web.goto(`${ui.url}/settings`);
      const advanced = web.getByTestId('advanced');
      await advanced.locator('summary').click();
      expect((await advanced.locator('summary').textContent())?.trim()).toBe('▸ Advanced — use on another device · config');
      expect(await advanced.textContent()).toContain('Leave blank if you only use KESTO on this computer.');
      expect((await advanced.locator('pre').textContent())?.split('\n')).toEqual([
        'KESTO_PROVIDER=local  # local LLM only — runs on your machine',
        'KESTO_LOCAL_BASE_URL=http://127.0.0.1:11434/v1',
        'KESTO_LOCAL_MODEL=qwen2.5:7b'
      ]);
      const field = web.getByLabel('Address of this computer');
      const message = web.getByTestId('address-message');
      await field.fill(`  ${sidecar.url}/ `);
      await advanced.getByRole('button', { name: 'save' }).click();
      expect(await message.textContent()).toContain('saved — reload to apply');
      expect(await web.evaluate(() => localStorage.getItem('kesto.backendUrl'))).toBe(sidecar.url);
      // the message goes after a few seconds and the address in use shows instead
      await expect.poll(() => message.textContent(), { timeout: 6000 }).toContain(`using: ${sidecar.url}`);

      // the next page load talks to that address
      const seen: string[] = [];
      web.on('request', (r) => seen.push(r.url()));
      await web.reload();
      await expect.poll(() => seen).toContain(`${sidecar.url}/settings`);
      expect(seen.some((u) => new URL(u).pathname.startsWith('/api/'))).toBe(false);

      await web.getByTestId('advanced').locator('summary').click();
      expect(await web.getByLabel('Address of this computer').inputValue()).toBe(sidecar.url);
      await web.getByLabel('Address of this computer').fill('   ');
      await web.getByTestId('advanced').getByRole('button', { name: 'save' }).click();
      expect(await web.getByTestId('address-message').textContent()).toContain('cleared — using default');
      expect(await web.evaluate(() => localStorage.getItem('kesto.backendUrl'))).toBeNull();
      await expect.poll(() => web.getByTestId('address-message').textContent(), { timeout: 6000 }).toBe('');
    } finally {
      await web.close();
    }
  });
});

// --- the user's data ----------------------------------------------------------------------------------

async function importGenome(passphrase: string) {
  const enable = await fetch(`${sidecar.url}/auth/enable-encryption`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ passphrase })
  });
  expect(enable.status).toBe(200);
  const file = generateExport(files, 3000, 21);
  const form = new FormData();
  form.append('file', new Blob([readFileSync(file)]), path.basename(file));
  const upload = await fetch(`${sidecar.url}/upload/genome`, { method: 'POST', body: form });
  expect(upload.status).toBe(200);
}

async function lockStatus() {
  return (await (await fetch(`${sidecar.url}/auth/lock-status`)).json()) as { locked: boolean; encryption_enabled: boolean };
}

/** Unlocks on the unlock screen; the passphrase is expected to be refused when `refused` is set. */
async function unlockWith(passphrase: string, refused = false) {
  await page.waitForURL(`${ui.url}/onboarding`);
  const form = page.getByTestId('unlock-form');
  await form.getByPlaceholder('············').fill(passphrase);
  await form.getByRole('button', { name: 'unlock' }).click();
  if (refused) {
    await expect.poll(() => page.getByTestId('unlock-error').textContent(), { timeout: 30_000 }).toBe('wrong passphrase');
  } else {
    await page.waitForURL(`${ui.url}/`, { timeout: 30_000 });
  }
}

const dataControls = () => page.getByTestId('data-controls');

describe('the data on this computer', () => {
  beforeAll(async () => {
    await importGenome(PASSPHRASE);
  });

  it('"lock now" closes the store and leads to the unlock screen', async () => {
    await openSettings();
    await page.locator('[data-testid=data-controls][data-encrypted=true]').waitFor();
    await dataControls().getByRole('button', { name: 'lock now' }).click();
    await page.waitForURL(`${ui.url}/onboarding`);
    expect((await lockStatus()).locked).toBe(true);
    await unlockWith(PASSPHRASE);
    expect((await lockStatus()).locked).toBe(false);
  });

  it('"change passphrase" refuses a wrong current one and a mismatch, then re-keys: only the new one opens', async () => {
    await openSettings();
    const form = page.getByTestId('change-passphrase');
    await form.waitFor();
    const error = page.getByTestId('change-error');

    await form.getByLabel('Current passphrase').fill(PASSPHRASE);
    await form.getByLabel('New passphrase', { exact: true }).fill(NEW_PASSPHRASE);
    await form.getByLabel('Confirm new passphrase').fill(`${NEW_PASSPHRASE}!`);
    await form.getByRole('button', { name: 'change passphrase' }).click();
    await expect.poll(() => error.textContent()).toBe('Passphrases do not match.');
    expect(sentPaths()).not.toContain('POST /auth/change-passphrase');

    await form.getByLabel('Current passphrase').fill(WRONG_PASSPHRASE);
    await form.getByLabel('Confirm new passphrase').fill(NEW_PASSPHRASE);
    await form.getByRole('button', { name: 'change passphrase' }).click();
    await expect.poll(() => error.textContent(), { timeout: 30_000 }).toBe('wrong passphrase');
    // the fields stay as typed, to be corrected
    expect(await form.getByLabel('New passphrase', { exact: true }).inputValue()).toBe(NEW_PASSPHRASE);

    await form.getByLabel('Current passphrase').fill(PASSPHRASE);
    await form.getByRole('button', { name: 'change passphrase' }).click();
    await expect.poll(() => page.getByTestId('change-done').textContent(), { timeout: 30_000 }).toBe('✓ passphrase changed');
    expect(await error.textContent()).toBe('');
    expect(await form.getByLabel('Current passphrase').inputValue()).toBe('');
    await screenshot(page, 'settings-data');

    await dataControls().getByRole('button', { name: 'lock now' }).click();
    await unlockWith(PASSPHRASE, true);
    await unlockWith(NEW_PASSPHRASE);
    const summary = await (await fetch(`${sidecar.url}/summary`)).json();
    expect(summary.variant_count).toBeGreaterThan(2000);
  });

  it('"delete all my data" asks first in a dialog that names what goes; Escape cancels', async () => {
    await openSettings();
    await dataControls().getByRole('button', { name: 'delete all my data' }).click();
    const dialog = page.getByRole('dialog', { name: 'Delete everything KESTO keeps on this computer?' });
    await dialog.waitFor();
    const what = ((await dialog.textContent()) ?? '').replace(/\s+/g, ' ');
    for (const item of ['the imported genome', 'the cached knowledge', 'the passphrase and the keys', 'the downloaded reference gene table']) {
      expect(what).toContain(item);
    }
    // focus starts in the confirmation field and stays inside the dialog
    expect(await page.evaluate(() => document.activeElement?.id)).toBe('delete-phrase');
    for (let i = 0; i < 5; i++) {
      await page.keyboard.press('Tab');
      expect(await page.evaluate(() => !!document.activeElement?.closest('dialog[open]') || document.activeElement === document.body)).toBe(true);
    }
    const confirm = dialog.getByTestId('delete-confirm');
    await dialog.getByLabel('Type delete all my data to confirm').fill('delete all my');
    expect(await confirm.isDisabled()).toBe(true);
    await screenshot(page, 'settings-delete-dialog');

    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'hidden' });
    expect(sentPaths()).not.toContain('POST /auth/delete-all-data');
    expect((await lockStatus()).encryption_enabled).toBe(true);

    // opened again, it starts empty
    await dataControls().getByRole('button', { name: 'delete all my data' }).click();
    await dialog.waitFor();
    expect(await dialog.getByLabel('Type delete all my data to confirm').inputValue()).toBe('');
    await dialog.getByRole('button', { name: 'Cancel' }).click();
    await dialog.waitFor({ state: 'hidden' });
  });

  it('"delete all my data" with the phrase typed removes the genome, the caches, the secrets and the gene table, then opens the import', async () => {
    const data = path.join(home, '.kesto');
    expect(existsSync(path.join(data, 'refGene_hg19.txt.gz'))).toBe(true);
    await openSettings();
    await dataControls().getByRole('button', { name: 'delete all my data' }).click();
    const dialog = page.getByRole('dialog', { name: 'Delete everything KESTO keeps on this computer?' });
    await dialog.getByLabel('Type delete all my data to confirm').fill('delete all my data');
    const deleted = page.waitForRequest((r) => r.url() === `${sidecar.url}/auth/delete-all-data`);
    await dialog.getByTestId('delete-confirm').click();
    expect((await deleted).postDataJSON()).toEqual({ confirm: 'delete all my data' });
    await page.waitForURL(`${ui.url}/upload`, { timeout: 30_000 });

    const summary = await (await fetch(`${sidecar.url}/summary`)).json();
    expect(summary.genome).toBeNull();
    expect(summary.variant_count).toBe(0);
    expect(await lockStatus()).toMatchObject({ locked: false, encryption_enabled: false });
    const left = existsSync(data) ? readdirSync(data) : [];
    expect(left.filter((f) => /refGene|local_config/.test(f))).toEqual([]);
    if (left.includes('db.sqlite')) {
      // a fresh, plain store may be there again; the encrypted one is gone
      expect(readFileSync(path.join(data, 'db.sqlite')).subarray(0, 15).toString()).toBe('SQLite format 3');
    }
    // the settings screen no longer offers the passphrase controls
    await openSettings();
    await page.locator('[data-testid=data-controls][data-encrypted=false]').waitFor();
    expect(await dataControls().getByRole('button', { name: 'lock now' }).count()).toBe(0);
  });
});

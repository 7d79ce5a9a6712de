// The sign-in screen of the hosted web app in the browser, against a stand-in of the identity
// service's HTTP API: the modes and their texts, a wrong password, sign-up with its confirmation
// link, sign-in and the session kept across a reload with the bearer header on the backend's
// requests, and a password reset from the e-mailed link to the new password.
//
// The built UI is the one of every build: the identity service's address and key are settings the
// web server hands out in /_app/env.js, which this suite answers for the page.

import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { rmSync } from 'node:fs';
import type { Page, Request } from 'playwright-core';
import { launchBrowser, makeHome, screenshot, startSidecar, startUi, stopCleanly, type Browser, type Sidecar, type UiServer } from './harness';
import { startIdentityService, type IdentityService } from './standins';

const EMAIL = 'ada@example.org';
const PASSWORD = 'first password 1';
const NEW_PASSWORD = 'second password 2';
const WRONG_PASSWORD = 'not the password';

let home: string;
let ui: UiServer;
let id: IdentityService;
let sidecar: Sidecar;
let browser: Browser;
let page: Page;
let backendRequests: Request[] = [];

beforeAll(async () => {
  home = makeHome();
  id = await startIdentityService();
  id.addUser(EMAIL, PASSWORD);
  ui = await startUi();
  sidecar = await startSidecar(home);
  ui.setBackend(sidecar.url);
  browser = await launchBrowser();
  const env = { PUBLIC_KESTO_IDENTITY_URL: id.url, PUBLIC_KESTO_IDENTITY_KEY: id.key };
  await browser.context.route('**/_app/env.js', (route) =>
    route.fulfill({ status: 200, contentType: 'text/javascript', body: `export const env=${JSON.stringify(env)};` })
  );
  page = await browser.context.newPage();
  page.on('request', (r) => {
    if (new URL(r.url()).pathname.startsWith('/api/')) backendRequests.push(r);
  });
});

beforeEach(() => {
  backendRequests = [];
});

afterAll(async () => {
  await browser?.close();
  if (sidecar) {
    const stderr = sidecar.stderr();
    await stopCleanly(sidecar);
    // the bearer tokens reached the sidecar on every request; its log never holds one
    expect(id.issued.length).toBeGreaterThan(0);
    for (const secret of [...id.issued, PASSWORD, NEW_PASSWORD]) expect(stderr).not.toContain(secret);
  }
  await id?.close();
  await ui?.close();
  rmSync(home, { recursive: true, force: true });
});

const heading = () => page.getByTestId('login-heading').textContent();
const error = () => page.getByTestId('login-error').textContent();
const notice = () => page.getByTestId('login-notice').textContent();
const submit = () => page.getByTestId('login-form').locator('button[type=submit]');
const storedSession = () => page.evaluate(() => localStorage.getItem('kesto.identitySession'));

async function openLogin() {
  await page.goto(`${ui.url}/login`);
  await page.getByTestId('login-form').waitFor();
}

async function signIn(email: string, password: string) {
  await page.getByLabel('Email').fill(email);
  await page.getByLabel('Password', { exact: true }).fill(password);
  await submit().click();
}

describe('the sign-in screen', () => {
  it('names each mode in its heading, title, fields and button; switching clears the lines', async () => {
    await openLogin();
    const modes = [
      { heading: 'Sign in', fields: ['Email', 'Password'], button: 'Sign in' },
      { heading: 'Create account', fields: ['Email', 'Password'], button: 'Create account' },
      { heading: 'Reset password', fields: ['Email'], button: 'Send reset link' }
    ];
    const check = async (mode: (typeof modes)[number]) => {
      expect(await heading()).toBe(mode.heading);
      expect(await page.title()).toBe(`KESTO — ${mode.heading}`);
      const labels = await page.getByTestId('login-form').locator('label').allTextContents();
      expect(labels).toEqual(mode.fields);
      expect((await submit().textContent())?.trim()).toBe(mode.button);
    };
    expect((await page.locator('main .kicker').textContent())?.trim()).toBe('KESTO');
    await check(modes[0]);
    await screenshot(page, 'login');

    // a refusal shows, and a switch of mode clears it
    await signIn(EMAIL, WRONG_PASSWORD);
    await expect.poll(error).toBe('Invalid login credentials');
    await page.getByRole('button', { name: "Don't have an account? Sign up" }).click();
    await check(modes[1]);
    expect(await error()).toBe('');
    await page.getByRole('button', { name: 'Already have an account? Sign in' }).click();
    await check(modes[0]);
    await page.getByRole('button', { name: 'Forgot password?' }).click();
    await check(modes[2]);
    expect(await page.getByRole('button', { name: 'Forgot password?' }).count()).toBe(0);
    await page.getByRole('button', { name: '← Back to sign in' }).click();
    await check(modes[0]);
    // the screen talks to the identity service only
    expect(backendRequests.filter((r) => new URL(r.url()).pathname !== '/api/summary')).toEqual([]);
  });

  it('a wrong password shows the service\'s message and keeps the user on the screen, signed out', async () => {
    await openLogin();
    await signIn(EMAIL, WRONG_PASSWORD);
    await expect.poll(error).toBe('Invalid login credentials');
    expect(page.url()).toBe(`${ui.url}/login`);
    expect(await storedSession()).toBeNull();
    const sent = id.requests.filter((r) => r.path === '/auth/v1/token').at(-1)!;
    expect(sent).toMatchObject({ method: 'POST', query: { grant_type: 'password' }, apikey: id.key, body: { email: EMAIL, password: WRONG_PASSWORD } });
  });

  it('signing in keeps the session across a reload and the backend client sends its bearer header', async () => {
    await openLogin();
    backendRequests = [];
    await signIn(EMAIL, PASSWORD);
    await page.waitForURL(`${ui.url}/`);
    const token = JSON.parse((await storedSession())!).access_token as string;
    expect(id.issued).toContain(token);
    await expect.poll(() => backendRequests.find((r) => r.url().endsWith('/api/summary'))).toBeTruthy();
    const summary = backendRequests.find((r) => r.url().endsWith('/api/summary'))!;
    expect(await summary.headerValue('authorization')).toBe(`Bearer ${token}`);

    backendRequests = [];
    await page.goto(`${ui.url}/settings`);
    await page.getByTestId('engine-panel').waitFor();
    await expect.poll(() => backendRequests.map((r) => new URL(r.url()).pathname)).toEqual(
      expect.arrayContaining(['/api/settings', '/api/local-ai/status'])
    );
    for (const r of backendRequests.filter((r) => /\/api\/(settings|local-ai|summary)/.test(r.url()))) {
      expect([r.method(), r.url(), await r.headerValue('authorization')]).toEqual([r.method(), r.url(), `Bearer ${token}`]);
    }
    // the lock check goes without it
    const lock = backendRequests.find((r) => r.url().endsWith('/api/auth/lock-status'));
    if (lock) expect(await lock.headerValue('authorization')).toBeNull();
    await page.evaluate(() => localStorage.removeItem('kesto.identitySession'));
  });

  it('sign-up sends the confirmation link back to /login; following it signs in and leaves for "/"', async () => {
    await openLogin();
    await page.getByRole('button', { name: "Don't have an account? Sign up" }).click();
    await signIn('bo@example.org', 'bo password 123');
    await expect.poll(notice).toBe('Check your email for a confirmation link.');
    const mail = id.mails.find((m) => m.to === 'bo@example.org' && m.kind === 'signup')!;
    expect(new URL(mail.link).searchParams.get('redirect_to')).toBe(`${ui.url}/login`);
    // not confirmed yet: no sign-in
    await page.getByRole('button', { name: 'Already have an account? Sign in' }).click();
    await signIn('bo@example.org', 'bo password 123');
    await expect.poll(error).toBe('Email not confirmed');

    await page.goto(mail.link);
    await page.waitForURL(`${ui.url}/`);
    // the tokens left the address
    expect(new URL(page.url()).hash).toBe('');
    const session = JSON.parse((await storedSession())!);
    expect(session.user.email).toBe('bo@example.org');
    expect(id.requests.some((r) => r.method === 'GET' && r.path === '/auth/v1/user' && r.authorization === `Bearer ${session.access_token}`)).toBe(true);
    await page.evaluate(() => localStorage.removeItem('kesto.identitySession'));
  });

  it('a reset link opens "Set new password"; a mismatch is refused on the screen; the new password works, the old one not', async () => {
    await openLogin();
    await page.getByRole('button', { name: 'Forgot password?' }).click();
    await page.getByLabel('Email').fill(EMAIL);
    await submit().click();
    await expect.poll(notice).toBe('Password reset link sent — check your email.');
    const mail = id.mails.filter((m) => m.to === EMAIL && m.kind === 'recovery').at(-1)!;
    expect(new URL(mail.link).searchParams.get('redirect_to')).toBe(`${ui.url}/login`);

    await page.goto(mail.link);
    await page.waitForURL(`${ui.url}/login`);
    await expect.poll(heading).toBe('Set new password');
    expect(await page.title()).toBe('KESTO — Set new password');
    expect(await page.getByTestId('login-form').locator('label').allTextContents()).toEqual(['New password', 'Confirm password']);
    // the recovery session was taken over; the screen stays for the new password
    await expect.poll(storedSession).not.toBeNull();
    expect(new URL(page.url()).hash).toBe('');
    await screenshot(page, 'login-set-new-password');

    const updates = () => id.requests.filter((r) => r.method === 'PUT' && r.path === '/auth/v1/user');
    await page.getByLabel('New password').fill(NEW_PASSWORD);
    await page.getByLabel('Confirm password').fill(`${NEW_PASSWORD}x`);
    await submit().click();
    await expect.poll(error).toBe('Passwords do not match.');
    expect(updates()).toEqual([]);

    await page.getByLabel('Confirm password').fill(NEW_PASSWORD);
    await submit().click();
    await expect.poll(notice).toBe('Password updated. Signing you in…');
    expect(updates()).toHaveLength(1);
    expect(updates()[0].body).toEqual({ password: NEW_PASSWORD });
    expect(updates()[0].authorization).toMatch(/^Bearer access-/);
    await page.waitForURL(`${ui.url}/`, { timeout: 5000 });

    await page.evaluate(() => localStorage.removeItem('kesto.identitySession'));
    await openLogin();
    await signIn(EMAIL, PASSWORD);
    await expect.poll(error).toBe('Invalid login credentials');
    await signIn(EMAIL, NEW_PASSWORD);
    await page.waitForURL(`${ui.url}/`);
  });

  it('a used or expired link shows the service\'s error on the screen', async () => {
    const used = id.mails.filter((m) => m.kind === 'recovery').at(-1)!;
    await page.evaluate(() => localStorage.removeItem('kesto.identitySession'));
    await page.goto(used.link);
    await page.waitForURL((u) => u.pathname === '/login');
    await expect.poll(error).toBe('Email link is invalid or has expired');
    expect(new URL(page.url()).hash).toBe('');
    expect(await storedSession()).toBeNull();
  });
});

describe('the import screen of the hosted web app', () => {
  it('offers the app in a dialog instead of taking a file; Escape closes it and nothing is sent', async () => {
    await page.goto(`${ui.url}/upload`);
    await page.getByTestId('drop-area').click();
    const dialog = page.getByRole('dialog', { name: 'Your genome is read on your own machine — never uploaded.' });
    await dialog.waitFor();
    await expect
      .poll(() => page.evaluate(() => document.activeElement?.textContent?.trim()))
      .toBe('Keep exploring the demo');
    await page.keyboard.press('Tab');
    expect(await page.evaluate(() => !!document.activeElement?.closest('dialog[open]'))).toBe(true);
    await page.keyboard.press('Escape');
    await page.getByTestId('preview-dialog').waitFor({ state: 'detached' });
    expect(backendRequests.filter((r) => r.url().includes('/upload/'))).toEqual([]);
  });
});

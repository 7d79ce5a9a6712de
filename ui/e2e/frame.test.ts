// The frame in the browser: the hosted web layout that `make serve` gives (the built UI in a plain
// browser, "/api" checked and forwarded to the sidecar with the Host rewritten and the Origin dropped), the
// shell's port arriving late or never, and what the built files may load.

import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import http from 'node:http';
import { readFileSync, readdirSync, rmSync, statSync } from 'node:fs';
import path from 'node:path';
import { UI_ROOT, desktopPage, launchBrowser, makeHome, startSidecar, startUi, stopCleanly, type Browser, type Sidecar, type UiServer } from './harness';

let home: string;
let ui: UiServer;
let sidecar: Sidecar;
let browser: Browser;

beforeAll(async () => {
  home = makeHome();
  ui = await startUi();
  sidecar = await startSidecar(home, { KESTO_CORS_EXTRA_ORIGINS: JSON.stringify([ui.url]) });
  ui.setBackend(sidecar.url);
  browser = await launchBrowser();
});

afterAll(async () => {
  await browser?.close();
  if (sidecar) await stopCleanly(sidecar);
  await ui?.close();
  rmSync(home, { recursive: true, force: true });
});

/** A raw GET, so that the path reaches the server exactly as written. */
function rawGet(url: string, path: string, headers: Record<string, string> = {}): Promise<{ status: number; body: string }> {
  const { hostname, port } = new URL(url);
  return new Promise((resolve, reject) => {
    http
      .get({ hostname, port, path, headers }, (res) => {
        let body = '';
        res.on('data', (c) => (body += c));
        res.on('end', () => resolve({ status: res.statusCode ?? 0, body }));
      })
      .on('error', reject);
  });
}

describe('served to an ordinary browser', () => {
  it('the start screen reaches the backend through /api', async () => {
    const page = await browser.context.newPage();
    const seen: string[] = [];
    page.on('request', (r) => seen.push(new URL(r.url()).pathname));
    await page.goto(`${ui.url}/`);
    await expect.poll(() => page.getByTestId('primary-action').textContent()).toBe('Upload your genome');
    await expect.poll(() => page.getByTestId('status-strip').textContent()).toContain('model · qwen2.5:7b');
    expect(seen).toContain('/api/summary');
    expect(await page.locator('nav').count()).toBe(0);
    await page.goto(`${ui.url}/dashboard`);
    expect(await page.locator('a.brand .version').textContent()).toBe('v1.1.2 · web');
    await page.close();
  });

  it('uses a stored backend address, trimmed and without the final "/"', async () => {
    const page = await browser.context.newPage();
    await page.addInitScript((url) => localStorage.setItem('kesto.backendUrl', `  ${url}/ `), sidecar.url);
    const seen: string[] = [];
    page.on('request', (r) => seen.push(r.url()));
    await page.goto(`${ui.url}/`);
    await expect.poll(() => page.getByTestId('status-strip').textContent()).toContain('model · qwen2.5:7b');
    expect(seen).toContain(`${sidecar.url}/summary`);
    expect(seen.some((u) => u.includes('/api/'))).toBe(false);
    await page.close();
  });

  it('the proxy forwards the page’s own requests and refuses other pages’; the file server keeps to its folder', async () => {
    // The page's own origin passes the proxy, which drops it (the sidecar does not list it).
    const proxied = await rawGet(ui.url, '/api/health', { Origin: ui.url });
    expect(proxied.status).toBe(200);
    expect(JSON.parse(proxied.body)).toEqual({ ok: true, service: 'kesto' });
    // Another page's origin is refused by the proxy, as the sidecar itself refuses it.
    expect((await rawGet(ui.url, '/api/health', { Origin: 'https://evil.example' })).status).toBe(403);
    const direct = await rawGet(sidecar.url, '/health', { Origin: 'https://evil.example' });
    expect(direct.status).toBe(403);

    const deep = await rawGet(ui.url, '/genes/APOE');
    expect(deep.status).toBe(200);
    expect(deep.body).toContain('/_app/immutable/');
    expect((await rawGet(ui.url, '/_app/immutable/nothing.js')).status).toBe(404);
    for (const path of ['/../../../../etc/passwd', '/%2e%2e/%2e%2e/%2e%2e/etc/passwd', '/..%2f..%2f..%2fetc%2fpasswd']) {
      const answer = await rawGet(ui.url, path);
      expect(answer.body).not.toContain('root:');
    }
  });

  it('a path without a screen shows the error screen', async () => {
    const page = await browser.context.newPage();
    await page.goto(`${ui.url}/no/such/screen`);
    await expect.poll(() => page.locator('h1').textContent()).toBe('404');
    await page.close();
  });

  it('the informational pages are prerendered and shown without a backend round', async () => {
    const pages: [string, string][] = [
      ['/android', 'KESTO for Android'],
      ['/demo', 'See KESTO in action'],
      ['/news', 'News'],
      ['/privacy', 'Privacy'],
      ['/terms', 'Terms of use'],
      ['/intron', 'Meet your genome']
    ];
    const page = await browser.context.newPage();
    for (const [route, heading] of pages) {
      expect(statSync(path.join(UI_ROOT, 'build', `${route.slice(1)}.html`)).isFile()).toBe(true);
      await page.goto(`${ui.url}${route}`);
      await expect.poll(() => page.locator('h1').textContent()).toBe(heading);
      expect(page.url()).toBe(`${ui.url}${route}`);
    }
    const poster = await rawGet(ui.url, '/demo-poster.jpg');
    expect(poster.status).toBe(200);
    await page.goto(`${ui.url}/demo`);
    await expect.poll(() => page.locator('img.poster').evaluate((img: HTMLImageElement) => img.naturalWidth)).toBe(1280);
    await page.close();
  });
});

describe('the hosted web app', () => {
  it('registers its service worker and serves its manifest; a page inside the shell registers none', async () => {
    const own = await launchBrowser({ serviceWorkers: 'allow' });
    try {
      const web = await own.context.newPage();
      await web.goto(`${ui.url}/`);
      const scope = await web.evaluate(async () => (await navigator.serviceWorker.ready).active?.scriptURL);
      expect(scope).toBe(`${ui.url}/sw.js`);
      const manifest = await (await web.request.get(`${ui.url}/manifest.webmanifest`)).json();
      expect(manifest).toMatchObject({ name: 'KESTO', start_url: '/', display: 'standalone', theme_color: '#0A1628' });

      const shell = await desktopPage(own.context, () => sidecar.port);
      await shell.goto(`${ui.url.replace('127.0.0.1', 'localhost')}/`);
      await expect.poll(() => shell.getByTestId('primary-action').textContent()).not.toBe('loading genome…');
      expect(await shell.evaluate(async () => (await navigator.serviceWorker.getRegistrations()).length)).toBe(0);
    } finally {
      await own.close();
    }
  });
});

describe('inside the shell, waiting for the port', () => {
  it('a late announcement: the start screen waits, then reaches the backend', async () => {
    const started = Date.now();
    const page = await desktopPage(browser.context, () => (Date.now() - started > 2500 ? sidecar.port : null));
    // the shell opens its entry file by name
    await page.goto(`${ui.url}/index.html`);
    const action = page.getByTestId('primary-action');
    expect(await action.textContent()).toBe('loading genome…');
    await expect.poll(() => action.textContent(), { timeout: 15_000 }).toBe('Upload your genome');
    expect(Date.now() - started).toBeGreaterThan(2500);
    await page.close();
  });

  it('no announcement: after 10 s the resolution fails with its message and nothing is sent', async () => {
    const page = await desktopPage(browser.context, () => null);
    const errors: string[] = [];
    page.on('console', (m) => m.type() === 'error' && errors.push(m.text()));
    const sent: string[] = [];
    page.on('request', (r) => r.url().startsWith(sidecar.url) && sent.push(r.url()));
    await page.goto(`${ui.url}/dashboard`);
    await expect.poll(() => errors.join('\n'), { timeout: 15_000 }).toContain('KESTO backend sidecar did not announce port within 10 s');
    expect(await page.getByTestId('table-error').textContent()).toBe('KESTO backend sidecar did not announce port within 10 s');
    expect(sent).toEqual([]);
    await page.close();
  });
});

describe('an unreachable backend', () => {
  it('the start screen says so after the look-up times out, and Retry looks again and gets through', async () => {
    let announced: number | null = null;
    const page = await desktopPage(browser.context, () => announced);
    const sent: string[] = [];
    page.on('request', (r) => r.url().startsWith(sidecar.url) && sent.push(new URL(r.url()).pathname));
    await page.goto(`${ui.url}/`);
    const alert = page.getByTestId('backend-unreachable');
    await alert.waitFor({ timeout: 15_000 });
    expect(await alert.getAttribute('role')).toBe('alert');
    expect(await alert.textContent()).toContain('The KESTO backend is unreachable.');
    expect(await alert.textContent()).toContain('KESTO backend sidecar did not announce port within 10 s');
    expect(sent).toEqual([]);

    announced = sidecar.port;
    await alert.getByRole('button', { name: 'Retry' }).click();
    await expect.poll(() => page.getByTestId('primary-action').textContent(), { timeout: 15_000 }).toBe('Upload your genome');
    expect(await alert.count()).toBe(0);
    // the retry ran the whole start-up: lock check, then the summary
    expect(sent).toContain('/auth/lock-status');
    expect(sent).toContain('/summary');
    await page.close();
  });
});

describe('the status strip', () => {
  const pill = (page: import('playwright-core').Page, prefix: string) =>
    page.getByTestId('status-strip').locator('.pill', { hasText: prefix }).textContent();

  it('its heartbeat holds still for reduced motion, and nothing moves while the window is hidden', async () => {
    const page = await desktopPage(browser.context, () => sidecar.port);
    await page.emulateMedia({ reducedMotion: 'reduce' });
    await page.goto(`${ui.url}/`);
    await page.getByTestId('status-strip').waitFor();
    const still = await pill(page, 'sig ·');
    // the clock still ticks: wait for its next second, by then the heartbeat would have moved ten times
    const clock = await pill(page, 't ·');
    await expect.poll(() => pill(page, 't ·')).not.toBe(clock);
    expect(await pill(page, 'sig ·')).toBe(still);

    await page.emulateMedia({ reducedMotion: 'no-preference' });
    await expect.poll(() => pill(page, 'sig ·')).not.toBe(still);

    // hidden: the page is told so as a browser tells it, and both timers stop
    await page.evaluate(() => {
      Object.defineProperty(document, 'hidden', { configurable: true, get: () => true });
      document.dispatchEvent(new Event('visibilitychange'));
    });
    const [beat, time] = [await pill(page, 'sig ·'), await pill(page, 't ·')];
    await page.waitForTimeout(1_200);
    expect([await pill(page, 'sig ·'), await pill(page, 't ·')]).toEqual([beat, time]);
    await page.evaluate(() => {
      Object.defineProperty(document, 'hidden', { configurable: true, get: () => false });
      document.dispatchEvent(new Event('visibilitychange'));
    });
    await expect.poll(() => pill(page, 'sig ·')).not.toBe(beat);
    await page.close();
  });
});

describe('the built files', () => {
  it('load nothing from another host: fonts are bundled, the only outside addresses are links', () => {
    const hosts = new Set<string>();
    const walk = (dir: string) => {
      for (const name of readdirSync(dir)) {
        const file = path.join(dir, name);
        if (statSync(file).isDirectory()) walk(file);
        else if (/\.(html|js|css|json|webmanifest)$/.test(name)) {
          for (const m of readFileSync(file, 'utf8').matchAll(/(?:https?:)?\/\/([a-z0-9.-]+\.[a-z]{2,})[/'"):]/gi)) hosts.add(m[1].toLowerCase());
        }
      }
    };
    walk(path.join(UI_ROOT, 'build'));
    // the SVG namespace, the framework's error-help links, the Markdown renderer's error text (which
    // names its issue tracker), and the outside links the screens offer
    const allowed = ['www.w3.org', 'svelte.dev', 'github.com', 'www.snpedia.com', 'www.ncbi.nlm.nih.gov'];
    expect([...hosts].filter((h) => !allowed.includes(h))).toEqual([]);
    const fonts = readdirSync(path.join(UI_ROOT, 'build', '_app', 'immutable', 'assets')).filter((f) => f.endsWith('.woff2'));
    expect(fonts.some((f) => f.startsWith('inter-latin-400'))).toBe(true);
    expect(fonts.some((f) => f.startsWith('jetbrains-mono-latin-400'))).toBe(true);
  });
});

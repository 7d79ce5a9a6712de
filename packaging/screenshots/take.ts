// Takes the screenshots that the AppStream metadata names (packaging/com.kestodesk.app.metainfo.xml):
// the built UI in Debian's Chromium at the desktop window's size (1280x840), against the real
// kesto-sidecar on a fresh data folder holding the built-in reference genome, as the desktop shell
// shows it. Writes packaging/screenshots/*.png.
//   make build-asan   (or make build, with KESTO_BIN_DIR=$PWD/build/bin)
//   cd ui && npx vite-node ../packaging/screenshots/take.ts
import { rmSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import {
  desktopPage,
  launchBrowser,
  openSettled,
  startSidecar,
  startUi,
  stopCleanly,
  tempDir
} from '../../ui/e2e/harness';

const here = path.dirname(fileURLToPath(import.meta.url));

const home = tempDir('kesto-screenshots-home-');
const ui = await startUi();
const sidecar = await startSidecar(home, { KESTO_CORS_EXTRA_ORIGINS: JSON.stringify([ui.url]) });
const browser = await launchBrowser();
try {
  const page = await desktopPage(browser.context, () => sidecar.port);
  const shoot = async (route: string, name: string) => {
    await openSettled(page, `${ui.url}${route}`);
    // Let transitions and lazily drawn charts finish.
    await page.waitForTimeout(1000);
    await page.screenshot({ path: path.join(here, `${name}.png`) });
    console.log(`${name}.png: ${route}`);
  };

  await shoot('/upload', 'import');
  const loaded = await fetch(`${sidecar.url}/upload/reference?sex=female`, { method: 'POST' });
  if (!loaded.ok) throw new Error(`loading the reference genome failed: ${loaded.status} ${await loaded.text()}`);
  await shoot('/dashboard', 'dashboard');
  await shoot('/domains/brain_health', 'domain');
  await shoot('/tags', 'tags');
} finally {
  await browser.close();
  await stopCleanly(sidecar);
  await ui.close();
  rmSync(home, { recursive: true, force: true });
}

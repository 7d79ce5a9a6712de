// Exports as users have them, in the browser: the 23andMe download as it comes (a .zip with a README beside the
// export), another vendor's file replacing it, and a zip with nothing usable in it.

import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { readFileSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { crc32, deflateRawSync } from 'node:zlib';
import type { Page } from 'playwright-core';
import {
  desktopPage,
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

/** A zip archive of deflated members, written here with Node's zlib (independent of the backend's reader). */
function zipArchive(members: { name: string; data: Buffer }[]): Buffer {
  const locals: Buffer[] = [];
  const centrals: Buffer[] = [];
  let offset = 0;
  for (const m of members) {
    const body = deflateRawSync(m.data);
    const name = Buffer.from(m.name);
    const fields = Buffer.alloc(26);
    fields.writeUInt16LE(20, 0); // version needed
    fields.writeUInt16LE(0, 2); // flags
    fields.writeUInt16LE(8, 4); // deflate
    fields.writeUInt16LE(0, 6); // time
    fields.writeUInt16LE(0x5821, 8); // date
    fields.writeUInt32LE(crc32(m.data), 10);
    fields.writeUInt32LE(body.length, 14);
    fields.writeUInt32LE(m.data.length, 18);
    fields.writeUInt16LE(name.length, 22);
    fields.writeUInt16LE(0, 24); // extra
    const local = Buffer.concat([Buffer.from([0x50, 0x4b, 0x03, 0x04]), fields, name, body]);
    const tail = Buffer.alloc(14); // comment length, disk, internal and external attributes, offset
    tail.writeUInt32LE((0o100644 << 16) >>> 0, 6);
    tail.writeUInt32LE(offset, 10);
    const central = Buffer.concat([Buffer.from([0x50, 0x4b, 0x01, 0x02, 20, 3]), fields, tail, name]);
    locals.push(local);
    centrals.push(central);
    offset += local.length;
  }
  const directory = Buffer.concat(centrals);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0);
  end.writeUInt16LE(members.length, 8);
  end.writeUInt16LE(members.length, 10);
  end.writeUInt32LE(directory.length, 12);
  end.writeUInt32LE(offset, 16);
  return Buffer.concat([...locals, directory, end]);
}

const README = Buffer.from('Your raw data\n\nThe other file in this archive holds your genotypes.\n');

const MYHERITAGE = [
  '# MyHeritage DNA raw data.',
  'RSID,CHROMOSOME,POSITION,RESULT',
  '"rs429358","19","45411941","TC"',
  '"rs7412","19","45412079","CC"',
  '"rs3131972","1","752721","--"',
  ''
].join('\r\n');

let home: string;
let files: string;
let ui: UiServer;
let sidecar: Sidecar;
let browser: Browser;
let page: Page;

beforeAll(async () => {
  home = makeHome();
  files = tempDir('kesto-e2e-vendors-');
  ui = await startUi();
  sidecar = await startSidecar(home, { KESTO_CORS_EXTRA_ORIGINS: JSON.stringify([ui.url]) });
  ui.setBackend(sidecar.url);
  // Encryption on beforehand: these imports go straight up, without the passphrase dialog.
  const enabled = await fetch(`${sidecar.url}/auth/enable-encryption`, {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ passphrase: 'correct horse battery' })
  });
  expect(enabled.ok).toBe(true);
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

async function choose(file: string) {
  const answer = page.waitForResponse((r) => r.url().endsWith('/upload/genome'), { timeout: 60_000 });
  await page.getByTestId('file-input').setInputFiles(file);
  return answer;
}

describe('importing downloads as they come', () => {
  it('a zipped 23andMe download imports without unzipping, and the dashboard names the vendor', async () => {
    const text = readFileSync(generateExport(files, 5_000, 12, 'genome_Jane_Doe_v5_Full.txt'));
    const zip = path.join(files, 'genome_Jane_Doe_v5_Full_20240101.zip');
    writeFileSync(zip, zipArchive([{ name: 'README.txt', data: README }, { name: 'genome_Jane_Doe_v5_Full.txt', data: text }]));

    await page.goto(`${ui.url}/upload`);
    expect(await page.getByTestId('file-input').getAttribute('accept')).toContain('.zip');
    const answer = await (await choose(zip)).json();
    expect(answer).toMatchObject({ ok: true, source: '23andme', filename: path.basename(zip), variants_inserted: 5_000 });
    await page.waitForURL(`${ui.url}/dashboard`, { timeout: 10_000 });
    await expect.poll(() => page.getByTestId('genome-vendor').textContent()).toBe('23andMe');
    await expect.poll(() => page.getByTestId('chrom-card').textContent()).toContain('n = 5,000');
    await screenshot(page, 'dashboard-zipped-import');
  });

  it('a MyHeritage file replaces it and the dashboard says MyHeritage', async () => {
    const csv = path.join(files, 'MyHeritage_raw_dna_data.csv');
    writeFileSync(csv, MYHERITAGE);
    await page.goto(`${ui.url}/upload`);
    await page.getByTestId('file-input').setInputFiles(csv);
    const dialog = page.getByTestId('replace-dialog');
    await dialog.waitFor();
    const answer = page.waitForResponse((r) => r.url().endsWith('/upload/genome'), { timeout: 60_000 });
    await dialog.getByRole('button', { name: 'Replace' }).click();
    expect(await (await answer).json()).toMatchObject({ source: 'myheritage', variants_inserted: 3 });
    await page.waitForURL(`${ui.url}/dashboard`, { timeout: 10_000 });
    await expect.poll(() => page.getByTestId('genome-vendor').textContent()).toBe('MyHeritage');
    await page.locator('[data-testid=variant-table][data-state=loaded]').waitFor();
    const genotypes = await page.locator('[data-testid=variant-table] tbody tr.row td:nth-child(4)').allTextContents();
    expect(genotypes.map((g) => g.trim())).toEqual(['—', 'CT', 'CC']);
  });

  it('a zip without an export says so under the drop area and keeps the genome', async () => {
    const zip = path.join(files, 'photos.zip');
    writeFileSync(zip, zipArchive([{ name: 'README.txt', data: README }]));
    await page.goto(`${ui.url}/upload`);
    await page.getByTestId('file-input').setInputFiles(zip);
    const dialog = page.getByTestId('replace-dialog');
    await dialog.waitFor();
    await dialog.getByRole('button', { name: 'Replace' }).click();
    await expect.poll(() => page.getByTestId('upload-error').textContent()).toContain(
      'The zip file holds no raw-data export: none of the files inside is a 23andMe, AncestryDNA, MyHeritage, FamilyTreeDNA, LivingDNA or VCF genotype file.'
    );
    expect(page.url()).toBe(`${ui.url}/upload`);
    const summary = await (await fetch(`${sidecar.url}/summary`)).json();
    expect(summary.genome.source).toBe('myheritage');
  });

  it('a file that is no export is said so before the replace dialog, and nothing is sent', async () => {
    const notes = path.join(files, 'notes.txt');
    writeFileSync(notes, 'shopping list\nmilk\nbread\n');
    await page.goto(`${ui.url}/upload`);
    const uploads: string[] = [];
    page.on('request', (r) => {
      if (r.url().endsWith('/upload/genome')) uploads.push(r.url());
    });
    await page.getByTestId('file-input').setInputFiles(notes);
    await expect.poll(() => page.getByTestId('upload-error').textContent()).toContain(
      '“notes.txt” does not look like a raw-data export: none of its first lines holds a genotype.'
    );
    expect(await page.getByTestId('replace-dialog').count()).toBe(0);
    expect(uploads).toEqual([]);
    // The right file right after it goes on as usual: to the replace dialog.
    const csv = path.join(files, 'MyHeritage_raw_dna_data.csv');
    await page.getByTestId('file-input').setInputFiles(csv);
    await page.getByTestId('replace-dialog').waitFor();
    await page.getByTestId('replace-dialog').getByRole('button', { name: 'Cancel' }).click();
  });
});

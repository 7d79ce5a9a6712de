// The detail screens in the browser: variant, gene, gene list, tag list, tag and domain screens against the
// real sidecar, first with no genome and then with the reference genome loaded, SNPedia answered by
// a stand-in.

import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { rmSync } from 'node:fs';
import type { Page } from 'playwright-core';
import {
  desktopPage,
  gate,
  launchBrowser,
  makeHome,
  recordBackendRequests,
  screenshot,
  seriousViolations,
  startSidecar,
  startEutilsStandin,
  startSnpediaStandin,
  startUi,
  titlesOf,
  type Browser,
  type Sidecar,
  type Standin,
  type UiServer,
  RS429358_PAGE,
  stopCleanly
} from './harness';

let home: string;
let ui: UiServer;
let sidecar: Sidecar;
let snpedia: Standin;
let eutils: Standin;
let browser: Browser;
let page: Page;
let requests: ReturnType<typeof recordBackendRequests>;

// A made-up marker page written on the minus strand with its genotype pages, and two made-up
// ClinVar records at the marker (test fixtures, not SNPedia's or ClinVar's text).
const MINUS_MARKER = [
  '{{Rsnum',
  '|rsid=4680',
  '|Gene=COMT',
  '|Chromosome=22',
  '|position=19951271',
  '|Orientation=minus',
  '|StabilizedOrientation=minus',
  '|geno1=(C;C)',
  '|geno2=(C;G)',
  '|geno3=(G;G)',
  '}}',
  'Test fixture: a made-up marker page on the minus strand.'
].join('\n');
const genotypePage = (a1: string, a2: string, magnitude: number, repute: string) =>
  `{{Genotype\n|rsid=4680\n|allele1=${a1}\n|allele2=${a2}\n|magnitude=${magnitude}\n|repute=${repute}\n|summary=Test fixture: made-up text for ${a1};${a2}.\n}}`;

beforeAll(async () => {
  home = makeHome();
  snpedia = await startSnpediaStandin({
    Rs429358: RS429358_PAGE,
    Rs4680: MINUS_MARKER,
    'Rs4680(C;C)': genotypePage('C', 'C', 2.5, 'Bad'),
    'Rs4680(C;G)': genotypePage('C', 'G', 1, 'Good'),
    'Rs4680(G;G)': genotypePage('G', 'G', 0, 'Good')
  });
  eutils = await startEutilsStandin({
    rs4680: [
      { id: '900100', title: 'Test fixture: made-up G>A record', significance: 'Pathogenic', reviewStatus: 'criteria provided, multiple submitters, no conflicts', spdi: 'NC_000022.11:19963747:G:A' },
      { id: '900101', title: 'Test fixture: made-up A>G record', significance: 'Benign', reviewStatus: 'practice guideline', spdi: 'NC_000022.11:19963747:A:G' }
    ]
  });
  ui = await startUi();
  sidecar = await startSidecar(home, {
    KESTO_CORS_EXTRA_ORIGINS: JSON.stringify([ui.url]),
    KESTO_SNPEDIA_API_URL: snpedia.url,
    KESTO_EUTILS_BASE_URL: eutils.url
  });
  browser = await launchBrowser();
  page = await desktopPage(browser.context, () => sidecar.port);
  requests = recordBackendRequests(page, () => sidecar.url);
});

afterAll(async () => {
  await browser?.close();
  if (sidecar) await stopCleanly(sidecar);
  await snpedia?.close();
  await eutils?.close();
  await ui?.close();
  rmSync(home, { recursive: true, force: true });
});

async function open(path: string, settled = '[data-state]:not([data-state=loading])') {
  await page.goto(`${ui.url}${path}`);
  await page.locator(settled).first().waitFor();
}

const text = (selector: string) => page.locator(selector).first().textContent();

describe('before any genome is stored', () => {
  it('an unknown domain key shows its message and sends nothing', async () => {
    await page.goto(`${ui.url}/domains/astrology`);
    await page.getByTestId('domain-unknown').waitFor();
    expect(await text('[data-testid=domain-unknown]')).toBe('Domain "astrology" not found.');
    await page.waitForTimeout(300);
    // only the frame's own requests: lock status and summary
    expect(requests.paths().filter((p) => p !== '/auth/lock-status' && p !== '/summary')).toEqual([]);
    await screenshot(page, 'domain-unknown');
  });

  it('a domain whose genes have no variants shows 0 / 5, "—", an empty pie and no variant table', async () => {
    requests.clear();
    await open('/domains/longevity');
    const asked = requests.paths().filter((p) => p.startsWith('/genes/'));
    expect(asked.sort()).toEqual(['/genes/FOXO3', '/genes/KLOTHO', '/genes/SIRT1', '/genes/TERC', '/genes/TERT']);
    expect(await text('[data-testid=fig-total]')).toBe('0');
    expect(await text('[data-testid=fig-covered]')).toBe('0 / 5');
    expect(await text('[data-testid=fig-average]')).toBe('—');
    expect(await text('[data-testid=pie-label]')).toBe('0/5');
    expect(await page.getByTestId('pie-sector').count()).toBe(0);
    expect(await page.getByTestId('domain-variants').count()).toBe(0);
    // genes in the index show their place; the tiles are links to the gene screens
    expect(await page.locator('a.tile[data-gene=FOXO3]').textContent()).toContain('chr6 · 108,881,025–109,005,977');
    await screenshot(page, 'domain-empty');
  });

  it('a tag without variants in the genome says so', async () => {
    await open('/tags/lactase-persistence');
    expect(await text('h1')).toBe('#Lactase Persistence');
    expect(await text('[data-testid=tag-genes]')).toContain('LCT');
    expect(await text('[data-testid=tag-variants]')).toContain(
      'None of the variants tagged with #Lactase Persistence appear in your genome.'
    );
    expect(await page.getByTestId('tag-filter').count()).toBe(0);
    await screenshot(page, 'tag-empty');
  });
});

describe('with the reference genome loaded', () => {
  beforeAll(async () => {
    const answer = await fetch(`${sidecar.url}/upload/reference?sex=male`, { method: 'POST' });
    expect(answer.status).toBe(200);
  });

  it('the dashboard ring and every domain screen show the same counts, over the whole genome', async () => {
    await page.goto(`${ui.url}/dashboard`);
    await page.locator('[data-testid=domain-card][data-loaded=true]').waitFor();
    const legend = page.getByTestId('domain-card').locator('.legend li');
    const entries: [string, number][] = [];
    for (const li of await legend.all()) {
      const href = (await li.locator('a').getAttribute('href')) ?? '';
      const count = Number(((await li.locator('.count').textContent()) ?? '').replace(/,/g, ''));
      entries.push([href, count]);
    }
    expect(entries).toHaveLength(6);
    // The reference genome covers genes on many chromosomes: more than chromosome 1's share.
    expect(entries.reduce((sum, [, n]) => sum + n, 0)).toBeGreaterThan(0);
    for (const [href, count] of entries) {
      await open(href);
      expect(Number(((await text('[data-testid=fig-total]')) ?? '').replace(/,/g, '')), href).toBe(count);
    }
    const notable = await page.goto(`${ui.url}/dashboard`).then(() =>
      page.getByTestId('notable-card').locator('.chip').first().textContent()
    );
    // The first notable gene is one of the domains' genes, not the first annotated gene on chromosome 1.
    expect(['MTHFR', 'MCM6', 'FTO', 'TCF7L2', 'VDR', 'ACE', 'ACTN3', 'APOE', 'BDNF', 'COMT']).toContain(notable);
  });

  it('a variant present: genotype, gene link, SNPedia figures and summary, tags', async () => {
    await open('/variants/rs429358');
    expect(await text('h1')).toBe('rs429358');
    expect(await page.locator('main a[href="/genes/APOE"]').count()).toBe(1);
    expect(await text('main')).toContain('chr19 · pos 45,411,941');
    expect(await text('main')).toContain('your genotype: CT');
    expect(await text('main')).toContain("the strongest common genetic risk factor for late-onset Alzheimer's disease");
    expect(await page.locator('.repute').textContent()).toBe('bad');
    const tags = await page.getByTestId('tag-panel').locator('a').allTextContents();
    expect(tags).toContain('#Longevity');
    expect(tags).toContain('#Cognitive Function');
    const out = page.getByRole('link', { name: 'SNPedia ↗' });
    expect(await out.getAttribute('target')).toBe('_blank');
    expect(await out.getAttribute('rel')).toBe('noopener noreferrer');
    expect(snpedia.requests.some((r) => r.includes('titles=Rs429358'))).toBe(true);
    await screenshot(page, 'variant');
  });

  it('a marker SNPedia writes on the minus strand: its genotype pages with the user\'s marked "yours", the strand said plainly, and ClinVar\'s records with the user\'s copies', async () => {
    await open('/variants/rs4680', '[data-testid=clinvar]:not([data-state=loading])');
    // The reference genome's G/G is C/C as SNPedia writes this marker.
    expect(await text('[data-testid=strand-note]')).toBe('your file: G/G on the forward strand = C/C as SNPedia writes this marker');
    const yours = page.getByTestId('genotype-yours');
    expect(await yours.count()).toBe(1);
    expect(await yours.textContent()).toContain('(C;C)');
    expect(await yours.locator('.badge').textContent()).toBe('yours');
    expect(await yours.textContent()).toContain('Test fixture: made-up text for C;C.');
    expect(await page.getByTestId('genotype-row').count()).toBe(2);
    // The figures are the user's genotype's, not the marker's.
    expect(await page.locator('.figures').textContent()).toContain('2.5');
    expect(await page.locator('.repute').textContent()).toBe('bad');
    // All three genotype pages in one request: which one is the user's never left the machine.
    const genotypeRequests = snpedia.requests.filter((r) => titlesOf(r).some((t) => t.startsWith('Rs4680(')));
    expect(genotypeRequests.map(titlesOf)).toEqual([['Rs4680(C;C)', 'Rs4680(C;G)', 'Rs4680(G;G)']]);

    const records = page.getByTestId('clinvar-record');
    expect(await records.count()).toBe(2);
    expect(await records.nth(0).textContent()).toContain('you do not carry this variant');
    expect(await records.nth(0).locator('.stars').getAttribute('aria-label')).toBe('2 of 4 review stars');
    expect(await records.nth(1).textContent()).toContain('you carry two copies of G');
    expect(await records.nth(1).locator('.stars').textContent()).toBe('★★★★');
    expect(eutils.requests.every((r) => !r.includes('G%3BG') && !r.includes('G;G'))).toBe(true);
    expect(await seriousViolations(page)).toEqual([]);
    await screenshot(page, 'variant-genotypes');
  });

  it('a variant absent from the genome', async () => {
    await open('/variants/rs999999999');
    expect(await text('[data-testid=variant-failure] .kicker')).toBe('variant not in your genome');
    expect(await text('[data-testid=variant-failure]')).toContain("rs999999999 isn't present in your uploaded genome");
    const link = page.getByRole('link', { name: 'rs999999999 on SNPedia ↗' });
    expect(await link.getAttribute('href')).toBe('https://www.snpedia.com/index.php/Rs999999999');
    expect(await link.getAttribute('target')).toBe('_blank');
    // The text names dbSNP, so dbSNP is offered too.
    const dbsnp = page.getByRole('link', { name: 'rs999999999 on dbSNP ↗' });
    expect(await dbsnp.getAttribute('href')).toBe('https://www.ncbi.nlm.nih.gov/snp/rs999999999');
    await screenshot(page, 'variant-absent');
  });

  it('an address that decodes to another path stays a variant lookup', async () => {
    const errors: string[] = [];
    page.on('pageerror', (e) => errors.push(e.message));
    requests.clear();
    await open('/variants/..%2Fsummary');
    expect(await text('[data-testid=variant-failure] .kicker')).toBe('variant not in your genome');
    // The marker and its ClinVar records, both with the segment still encoded.
    expect(requests.paths().filter((p) => p.startsWith('/variants/'))).toEqual([
      '/variants/..%2Fsummary',
      '/variants/..%2Fsummary/clinvar'
    ]);
    expect(errors).toEqual([]);
  });

  it('a gene in the index: place, curated text, variants in order, tags', async () => {
    await open('/genes/APOE');
    expect(await text('h1')).toBe('APOE');
    expect(await text('main')).toContain('chr19 · forward strand · 45,409,038–45,412,650 · 2 transcripts');
    expect(await text('main')).toContain('Encodes apolipoprotein E');
    expect(await text('[data-testid=gene-variants] .label')).toBe('your variants · 2 total');
    const rows = await page.locator('[data-testid=gene-variants] tbody tr').allTextContents();
    expect(rows[0]).toContain('rs429358');
    expect(rows[0]).toContain('✓ SNPedia'); // cached by the visit above
    expect(rows[1]).toContain('rs7412');
    expect(rows[1]).toContain('SNPedia ↗');
    expect(await page.getByTestId('tag-panel').textContent()).toContain('#Lipid Metabolism');
    await screenshot(page, 'gene');
  });

  it('a marker SNPedia has no page for is said so, neither a tick nor a failure, on both screens', async () => {
    await open('/variants/rs7412');
    expect(await text('[data-testid=snpedia-none]')).toContain('SNPedia has no page for rs7412.');
    expect(await text('[data-testid=snpedia-none]')).not.toContain('could not be reached');
    const dbsnp = page.getByRole('link', { name: 'dbSNP ↗' });
    expect(await dbsnp.getAttribute('href')).toBe('https://www.ncbi.nlm.nih.gov/snp/rs7412');
    await open('/genes/APOE');
    const rows = await page.locator('[data-testid=gene-variants] tbody tr').allTextContents();
    expect(rows[0]).toContain('✓ SNPedia');
    expect(rows[1]).toContain('rs7412');
    expect(rows[1]).toContain('no SNPedia entry');
    expect(rows[1]).not.toContain('✓');
  });

  it('a gene missing from the index, and another gene reloads on a path change', async () => {
    await open('/genes/NR3C1');
    expect(await text('[data-testid=gene-failure] .kicker')).toBe('gene not in index');
    const ncbi = page.getByRole('link', { name: 'look up NR3C1 on NCBI ↗' });
    expect(decodeURIComponent((await ncbi.getAttribute('href'))!)).toContain('NR3C1[Gene Name] AND Homo sapiens[Organism]');
    await screenshot(page, 'gene-absent');

    await open('/genes/APOE');
    requests.clear();
    await page.evaluate(() => {
      const a = document.createElement('a');
      a.href = '/genes/MTHFR';
      document.body.append(a);
      a.click();
    });
    await page.waitForURL(`${ui.url}/genes/MTHFR`);
    await expect.poll(() => text('h1')).toBe('MTHFR');
    expect(requests.paths()).toContain('/genes/MTHFR');
    expect(await text('main')).toContain('reverse strand');
  });

  it('the gene list: counts, search, sort and chromosome chips', async () => {
    await open('/genes');
    const genes = (await (await fetch(`${sidecar.url}/genes`)).json()) as { gene: string; variant_count: number }[];
    const total = genes.reduce((s, g) => s + g.variant_count, 0);
    expect(await text('[data-testid=gene-summary]')).toBe(`${genes.length} genes · ${total} annotated variants`);
    // grouped by chromosome, chr1 first
    expect(await page.locator('.group-head').first().textContent()).toContain('chr1');
    await screenshot(page, 'genes');
    await page.getByTestId('gene-search').fill('cyp2');
    expect(await text('[data-testid=gene-count]')).toContain('matching current filter');
    const chips = await page.getByTestId('gene-chips').locator('a').allTextContents();
    const want = genes.map((g) => g.gene).filter((g) => g.includes('CYP2'));
    expect(want.length).toBeGreaterThan(1);
    expect(chips.sort()).toEqual(want.sort());
    await page.getByTestId('gene-search').fill('');
    await page.getByRole('button', { name: 'Most Variants' }).click();
    const first = await page.getByTestId('gene-chips').locator('a').first().textContent();
    expect(first).toBe([...genes].sort((a, b) => b.variant_count - a.variant_count)[0].gene);
  });

  it('a phone-sized window does not scroll sideways', async () => {
    const before = page.viewportSize();
    await page.setViewportSize({ width: 420, height: 800 });
    try {
      for (const route of ['/dashboard', '/genes', '/variants/rs429358', `/variants/rs${'9'.repeat(120)}`]) {
        await open(route);
        const [scroll, width] = await page.evaluate(() => [document.documentElement.scrollWidth, window.innerWidth]);
        expect(scroll, route).toBeLessThanOrEqual(width);
      }
      await screenshot(page, 'dashboard-narrow');
    } finally {
      if (before) await page.setViewportSize(before);
    }
  });

  it('the gene list keeps genes apart whose symbol and chromosome run together alike', async () => {
    const errors: string[] = [];
    page.on('pageerror', (e) => errors.push(e.message));
    const list = [
      { gene: 'AB1', chrom: '1', variant_count: 2 },
      { gene: 'AB', chrom: '11', variant_count: 1 }
    ];
    await page.route(`${sidecar.url}/genes`, (route) =>
      route.fulfill({ status: 200, contentType: 'application/json', headers: { 'access-control-allow-origin': '*' }, body: JSON.stringify(list) })
    );
    try {
      await open('/genes');
      await page.getByRole('button', { name: 'A → Z' }).click();
      await expect.poll(() => page.getByTestId('gene-chips').locator('a').allTextContents()).toEqual(['AB', 'AB1']);
      expect(errors).toEqual([]);
    } finally {
      await page.unroute(`${sidecar.url}/genes`);
    }
  });

  it('every framed screen reaches the genes, the tags and a marker or gene by name', async () => {
    await open('/tags');
    const nav = page.locator('nav.nav');
    expect(await nav.getByRole('link', { name: 'Tags' }).getAttribute('aria-current')).toBe('page');
    await nav.getByRole('link', { name: 'Genes' }).click();
    await page.waitForURL(`${ui.url}/genes`);
    await page.getByTestId('nav-search').fill('RS429358');
    await page.getByTestId('nav-search').press('Enter');
    await page.waitForURL(`${ui.url}/variants/rs429358`);
    await page.getByTestId('nav-search').fill('apoe');
    await page.getByTestId('nav-search').press('Enter');
    await page.waitForURL(`${ui.url}/genes/APOE`);
    // An address without a screen keeps the frame, and with it the way on.
    await page.goto(`${ui.url}/no/such/screen`);
    await expect.poll(() => page.locator('main h1').textContent()).toBe('404');
    expect(await page.locator('nav.nav').count()).toBe(1);
  });

  it('the tag list filters by label or description', async () => {
    await open('/tags');
    expect(await text('main header')).toContain('25 categories');
    expect(await page.locator('a.tag').count()).toBe(25);
    // The catalogue's counts in words, not "41g 23v".
    expect(await page.locator('a.tag[data-slug=longevity] .counts span').allTextContents()).toEqual([
      '41 genes',
      '23 variants'
    ]);
    await screenshot(page, 'tags');
    await page.getByPlaceholder('search tags…').fill('TELOMERE');
    expect(await page.locator('a.tag').count()).toBeGreaterThan(0);
    await page.getByPlaceholder('search tags…').fill('zzz');
    expect(await text('main')).toContain('No tags match "zzz"');
  });

  it('the tag list shows no count while it loads or after a failure', async () => {
    const held = gate();
    await page.route(`${sidecar.url}/tags`, async (route) => {
      await held.promise;
      await route.fulfill({
        status: 503,
        contentType: 'application/json',
        headers: { 'access-control-allow-origin': '*' },
        body: '{"detail":"store unavailable"}'
      });
    });
    try {
      await page.goto(`${ui.url}/tags`);
      await page.locator('main[data-state=loading]').waitFor();
      expect(await text('main')).toContain('loading tags…');
      expect(await text('main')).not.toContain('categories');
      held.open();
      await page.locator('main[data-state=failed]').waitFor();
      expect(await page.getByTestId('tags-error').textContent()).toBe('store unavailable');
      expect(await text('main')).not.toContain('categories');
    } finally {
      held.open();
      await page.unroute(`${sidecar.url}/tags`);
    }
  });

  it('a tag with variants: the table, the match badge and the filter above 10 variants', async () => {
    await open('/tags/longevity');
    const detail = (await (await fetch(`${sidecar.url}/tags/longevity`)).json()) as { variants: { rsid: string; source: string }[] };
    expect(detail.variants.length).toBeGreaterThan(10);
    expect(await text('[data-testid=tag-variants] .label')).toBe(`variants in your genome · ${detail.variants.length}`);
    const rows = page.locator('[data-testid=tag-variants] tbody tr');
    expect(await rows.count()).toBe(detail.variants.length);
    const apoe = rows.filter({ hasText: 'rs429358' });
    expect(await apoe.locator('.match').textContent()).toBe('SNP');
    await screenshot(page, 'tag');
    await page.getByTestId('tag-filter').fill('APOE');
    expect((await rows.allTextContents()).every((r) => r.includes('APOE'))).toBe(true);
    expect(await rows.count()).toBe(2);
  });

  it('a domain with variants: figures, bars, pie and the merged variant table', async () => {
    await open('/domains/brain_health');
    const details = await Promise.all(
      ['APOE', 'BDNF', 'COMT', 'DRD2', 'MAOA'].map(async (g) => (await (await fetch(`${sidecar.url}/genes/${g}`)).json()) as { variants: { position: number }[] })
    );
    const total = details.reduce((s, d) => s + d.variants.length, 0);
    const covered = details.filter((d) => d.variants.length > 0).length;
    expect(total).toBeGreaterThan(0);
    expect(await text('[data-testid=fig-total]')).toBe(String(total));
    expect(await text('[data-testid=fig-covered]')).toBe(`${covered} / 5`);
    expect(await text('[data-testid=fig-average]')).toBe(String(Math.round(total / covered)));
    expect(await text('[data-testid=pie-label]')).toBe(`${covered}/5`);
    const positions = (await page.locator('[data-testid=domain-variants] tbody tr td:nth-child(3)').allTextContents()).map((p) =>
      Number(p.replace(/,/g, ''))
    );
    expect(positions).toHaveLength(total);
    expect(positions).toEqual([...positions].sort((a, b) => a - b));
    expect(await page.getByRole('link', { name: 'ask AI about brain →' }).getAttribute('href')).toBe('/chat?domain=brain_health');
    await screenshot(page, 'domain');
  });
});

// The chat screen in the browser against the real sidecar, whose local model is a scripted
// OpenAI-compatible stand-in and whose SNPedia is a stand-in too: banners and the reference genome,
// domain headings and suggestions, streamed answers with their states, Markdown with citation chips,
// hostile model text, the six chart kinds, tool lines, and the three ways an answer can fail.
//
// The page reaches the sidecar through a relay, so that one test can break an answer mid-stream the
// way a lost connection does.

import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { rmSync } from 'node:fs';
import type { Locator, Page, Request } from 'playwright-core';
import { SUGGESTION_POOLS } from '../src/lib/chat/suggestions';
import {
  desktopPage,
  gate,
  launchBrowser,
  makeHome,
  screenshot,
  startLocalModel,
  startRelay,
  startSidecar,
  startSnpediaStandin,
  startUi,
  stopCleanly,
  type Browser,
  type LocalModel,
  type Relay,
  type Sidecar,
  type Standin,
  type UiServer,
  RS429358_PAGE
} from './harness';

const PASSPHRASE = 'chat suite passphrase';

let home: string;
let ui: UiServer;
let model: LocalModel;
let snpedia: Standin;
let sidecar: Sidecar;
let relay: Relay;
let browser: Browser;
let page: Page;
let chatRequests: Request[] = [];

beforeAll(async () => {
  home = makeHome();
  model = await startLocalModel();
  snpedia = await startSnpediaStandin({ Rs429358: RS429358_PAGE });
  ui = await startUi();
  sidecar = await startSidecar(home, {
    KESTO_CORS_EXTRA_ORIGINS: JSON.stringify([ui.url]),
    KESTO_SNPEDIA_API_URL: snpedia.url,
    KESTO_LOCAL_BASE_URL: model.url
  });
  relay = await startRelay(sidecar.port);
  browser = await launchBrowser();
  page = await desktopPage(browser.context, () => relay.port);
  page.on('request', (r) => {
    if (r.method() === 'POST' && new URL(r.url()).pathname === '/chat') chatRequests.push(r);
  });
});

// A test that failed half-way must not leave its scripted answers to the next one.
beforeEach(() => model?.clearScript());

afterAll(async () => {
  await browser?.close();
  await relay?.close();
  if (sidecar) await stopCleanly(sidecar);
  await model?.close();
  await snpedia?.close();
  await ui?.close();
  rmSync(home, { recursive: true, force: true });
});

async function openChat(query = '') {
  await page.goto(`${ui.url}/chat${query}`);
  await page.getByTestId('intro').waitFor();
}

const text = async (selector: string) => ((await page.locator(selector).first().textContent()) ?? '').trim();
const lastAnswer = () => page.getByTestId('entry-assistant').last();
const settled = () => page.locator('[data-testid=conversation][data-busy=false]').waitFor();
const answerText = async (entry: Locator) => ((await entry.getByTestId('answer-text').textContent()) ?? '').trim();

/** Types a question and sends it with Enter. */
async function ask(question: string) {
  await page.getByTestId('chat-input').fill(question);
  await page.getByTestId('chat-input').press('Enter');
}

/** The JSON body of a tool call as the scripted model sends it. */
const tool = (name: string, args: unknown) => ({ name, arguments: args });

describe('before any genome is stored', () => {
  it('shows the no-genome warning, the general introduction and four general questions', async () => {
    await openChat();
    expect(await text('h1')).toBe('Talk to your genome');
    const banner = page.getByTestId('no-genome');
    await banner.waitFor();
    expect(await banner.textContent()).toContain('No genome loaded');
    expect(await banner.textContent()).toContain(
      'Upload your 23andMe raw data to get personalised insights, or load a reference genome to explore what the app can do.'
    );
    expect(await banner.getByRole('link', { name: 'Upload my file' }).getAttribute('href')).toBe('/upload');
    expect(await text('[data-testid=intro]')).toContain('Ask anything · cited answers');
    expect(await text('[data-testid=intro]')).toContain('The orchestrator routes your question to one of seven specialist agents.');
    const questions = await page.getByTestId('suggestions').locator('button').allTextContents();
    expect(questions).toHaveLength(4);
    for (const q of questions) expect(SUGGESTION_POOLS.general).toContain(q.trim());
    expect(await page.getByPlaceholder('ask your genome…').getAttribute('rows')).toBe('2');
    expect(await page.getByTestId('send').isDisabled()).toBe(true); // blank input
    expect(await text('.hint')).toContain('↵ to send · ⇧↵ for newline · informational only — not medical advice');
    // the local model counts as a provider that is always there
    expect(await page.getByTestId('noprovider').count()).toBe(0);
    await screenshot(page, 'chat-no-genome');
  });

  it.each([
    ['?domain=pharma', 'Talk to your genome about pharma', 'pharma', 'Pharmacogenomics'],
    ['?domain=brain_health', 'Talk to your genome about brain', 'brain_health', 'Brain Health'],
    ['?domain=foo', 'Talk to your genome', 'general', null]
  ])('%s: heading %j and questions of the %s pool', async (query, heading, pool, name) => {
    await openChat(query);
    expect(await text('[data-testid=chat-heading]')).toBe(heading);
    const intro = await text('[data-testid=intro]');
    if (name) {
      expect(intro).toContain(name);
      expect(intro).toContain('suggested questions');
      if (pool === 'pharma') expect(intro).toContain('Drug metabolism variants that determine dose, efficacy, and toxicity.');
    } else {
      expect(intro).toContain('Ask anything · cited answers');
    }
    const questions = (await page.getByTestId('suggestions').locator('button').allTextContents()).map((q) => q.trim());
    expect(new Set(questions).size).toBe(4);
    for (const q of questions) expect(SUGGESTION_POOLS[pool]).toContain(q);
  });

  it('links to the settings when the chosen provider cannot be used', async () => {
    const set = (provider: string) =>
      fetch(`${sidecar.url}/settings`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ provider })
      });
    expect((await set('anthropic')).ok).toBe(true); // no key stored: not available
    try {
      await openChat();
      const link = page.getByTestId('noprovider');
      await link.waitFor();
      expect(await link.textContent()).toBe('AI isn’t connected yet — add your key in Settings to start asking questions.');
      expect(await link.getAttribute('href')).toBe('/settings');
    } finally {
      expect((await set('local')).ok).toBe(true);
    }
  });

  it('"male" loads the reference genome and the banner turns into the genome line', async () => {
    await openChat();
    // hold the request until the waiting state has been seen
    const held = gate();
    const asked: string[] = [];
    await page.route('**/upload/reference*', async (route) => {
      asked.push(`${route.request().method()} ${new URL(route.request().url()).pathname}${new URL(route.request().url()).search}`);
      await held.promise;
      await route.continue();
    });
    try {
      await page.getByTestId('reference-male').click();
      await expect.poll(() => page.getByTestId('reference-female').isDisabled()).toBe(true);
      expect(await page.getByTestId('reference-male').isDisabled()).toBe(true);
      expect(await page.getByTestId('reference-male').locator('.spinner').count()).toBe(1);
      expect(await page.getByTestId('reference-female').locator('.spinner').count()).toBe(0);
      held.open();
      await page.getByTestId('genome-banner').waitFor({ timeout: 60_000 });
    } finally {
      held.open();
      await page.unroute('**/upload/reference*');
    }
    expect(asked).toEqual(['POST /upload/reference?sex=male']);
    const summary = (await (await fetch(`${sidecar.url}/summary`)).json()) as {
      variant_count: number;
      genome: { filename: string };
    };
    expect(summary.variant_count).toBeGreaterThan(0);
    const escaped = summary.genome.filename.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
    expect(await text('[data-testid=genome-banner]')).toMatch(
      new RegExp(`^genome loaded · ${escaped} · ${summary.variant_count.toLocaleString('en-US')} variants · \\S+ [A-Z][a-z]{2} \\d{1,2}$`)
    );
    expect(await page.getByTestId('no-genome').count()).toBe(0);
  });
});

describe('asking with the reference genome stored', () => {
  it('streams: "sequencing…", then text with a cursor, then the finished answer and its tool line', async () => {
    await openChat();
    const firstText = gate();
    const moreText = gate();
    model.script(
      { steps: [{ wait: firstText.promise }, 'Checking your ', { wait: moreText.promise }, 'APOE markers.', { tools: [tool('get_user_variants', { gene: 'APOE' })] }] },
      { steps: [' You carry **two** APOE markers in this genome.'] }
    );
    const modelCalls = model.requests.length;
    chatRequests = [];
    await ask('  What does my APOE genotype mean?  ');

    const answer = lastAnswer();
    await answer.getByTestId('sequencing').waitFor();
    expect(await answer.getByTestId('sequencing').textContent()).toContain('sequencing…');
    expect(await answer.locator('.bases').textContent()).toBe('ATGC');
    expect(await page.getByTestId('send').textContent()).toContain('···');
    expect(await page.getByTestId('send').isDisabled()).toBe(true);
    expect(await page.getByTestId('chat-input').isDisabled()).toBe(true);
    expect(await page.getByTestId('chat-input').inputValue()).toBe('');
    expect(await text('[data-testid=entry-user] .user-text')).toBe('What does my APOE genotype mean?');
    await screenshot(page, 'chat-sequencing');

    firstText.open();
    await answer.getByTestId('cursor').waitFor();
    expect(await answer.getByTestId('sequencing').count()).toBe(0);
    expect(await answerText(answer)).toMatch(/^Checking your\s?▋$/);
    await screenshot(page, 'chat-streaming');

    moreText.open();
    await settled();
    expect(await answer.getByTestId('cursor').count()).toBe(0);
    expect(await answerText(answer)).toBe('Checking your APOE markers. You carry two APOE markers in this genome.');
    expect(await answer.locator('[data-testid=answer-text] strong').textContent()).toBe('two');
    expect((await answer.getByTestId('tools').locator('li').allTextContents()).map((t) => t.trim())).toEqual([
      '· get_user_variants → 2 variants'
    ]);
    const specialist = await answer.getByTestId('specialist').textContent();
    expect(specialist).toMatch(/^[a-z]+( [a-z_]+)?$/);
    const summary = (await (await fetch(`${sidecar.url}/summary`)).json()) as { model: string };
    expect(await answer.getByTestId('model').textContent()).toBe(summary.model.toUpperCase());
    expect(await page.getByTestId('send').textContent()).toContain('send');

    // what went out: the trimmed question alone, and the model saw it with the tool's result
    expect(chatRequests).toHaveLength(1);
    expect(chatRequests[0].postDataJSON()).toEqual({ message: 'What does my APOE genotype mean?', history: [], specialist: null });
    expect(chatRequests[0].headers()['accept']).toBe('text/event-stream');
    const [first, second] = model.requests.slice(modelCalls) as { stream: boolean; messages: { role: string; content: unknown }[] }[];
    expect(first.stream).toBe(true);
    expect(first.messages.at(-1)).toMatchObject({ role: 'user', content: 'What does my APOE genotype mean?' });
    expect(second.messages.some((m) => m.role === 'tool')).toBe(true);
  });

  it('keeps Markdown structure around markers; a cited number is a chip with its card, an uncited one a bare number', async () => {
    await openChat();
    model.script(
      { steps: [{ tools: [tool('lookup_snpedia', { rsid: 'rs429358' })] }] },
      {
        steps: [
          '## APOE overview [1]\n\n',
          '- Your genotype at rs429358 is **CT [',
          '1]**, one ε4 copy.\n',
          '- A claim without a source [7].\n\n',
          '| marker | genotype |\n|---|---|\n| rs429358 | CT [1] |\n\n',
          'Code stays as written: `see [1]`.'
        ]
      }
    );
    await ask('Explain my APOE markers with sources.');
    await settled();
    const body = lastAnswer().getByTestId('answer-text');
    // the structure is whole: a heading, a list of two items, a table, inline code
    expect(await body.locator('h2').count()).toBe(1);
    expect(await body.locator('ul > li').count()).toBe(2);
    expect(await body.locator('table td').count()).toBe(2);
    expect(await body.locator('h2 button.cite').textContent()).toBe('1');
    expect(await body.locator('li strong button.cite').textContent()).toBe('1');
    expect(await body.locator('td button.cite').textContent()).toBe('1');
    expect(await body.locator('li').nth(1).textContent()).toBe('A claim without a source 7.');
    expect(await body.locator('li').nth(1).locator('button').count()).toBe(0);
    expect(await body.locator('code').textContent()).toBe('see [1]');
    expect(await body.locator('button.cite').count()).toBe(3);
    expect((await lastAnswer().getByTestId('tools').locator('li').allTextContents()).map((t) => t.trim())).toEqual([
      '· lookup_snpedia → found'
    ]);

    // hovering a chip opens its card; leaving the card closes it
    await body.locator('li strong button.cite').hover();
    const card = lastAnswer().getByTestId('cite-card');
    await card.waitFor();
    expect(await card.locator('.label').textContent()).toBe('snpedia · #1');
    const link = card.locator('a');
    expect(await link.textContent()).toContain('rs429358');
    expect(await link.getAttribute('href')).toMatch(/^https?:\/\/.*rs429358/i);
    expect(await link.getAttribute('target')).toBe('_blank');
    expect(await link.getAttribute('rel')).toBe('noopener noreferrer');
    await screenshot(page, 'chat-citation');
    await card.hover();
    await page.mouse.move(5, 5);
    await card.waitFor({ state: 'detached' });
    // a click opens it too
    await body.locator('h2 button.cite').click();
    await card.waitFor();
  });

  it('model text with an image handler, a script or a javascript: link neither runs nor links', async () => {
    await openChat();
    model.script({
      steps: [
        'Before <img src=x onerror="window.__kestoPwned=1"> and ',
        '[a link](javascript:window.__kestoPwned=2) and <a href="javascript:window.__kestoPwned=3">raw</a> and ',
        '<script>window.__kestoPwned=4</script><svg onload="window.__kestoPwned=5"></svg> and ',
        '[a source](https://www.ncbi.nlm.nih.gov/snp/rs429358) and [relative](/settings).'
      ]
    });
    await ask('Show me what you can do.');
    await settled();
    await page.waitForTimeout(200); // time for an image error or a script to fire, were there one
    const body = lastAnswer().getByTestId('answer-text');
    expect(await body.locator('img, script, svg, [onerror], [onload]').count()).toBe(0);
    const links = body.locator('a');
    const hrefs = await links.evaluateAll((as) => as.map((a) => [a.textContent, a.getAttribute('href'), a.getAttribute('target')]));
    expect(hrefs).toEqual([
      ['a link', null, null],
      ['raw', null, null],
      ['a source', 'https://www.ncbi.nlm.nih.gov/snp/rs429358', '_blank'],
      ['relative', null, null]
    ]);
    await body.getByText('a link').click();
    await body.getByText('raw').click();
    expect(page.url()).toBe(`${ui.url}/chat`);
    expect(await page.evaluate(() => (window as unknown as { __kestoPwned?: number }).__kestoPwned)).toBeUndefined();
  });

  it('draws each chart kind, unknown kinds as bars, with one tool line per chart', async () => {
    await openChat();
    model.script(
      {
        steps: [
          {
            tools: [
              tool('render_visualization', { chart_type: 'donut', title: 'Genotypes', items: [{ label: 'CT', value: 3 }, { label: 'CC', value: 1 }] }),
              tool('render_visualization', { chart_type: 'gauge', title: 'Risk', items: [{ label: 'APOE risk', value: 130 }] }),
              tool('render_visualization', { chart_type: 'gauge', title: 'Risk', items: [{ label: 'CYP2C19', value: 20, risk_level: 'moderate' }] }),
              tool('render_visualization', { chart_type: 'stat', title: 'Genome', items: [{ label: 'variants', value: 600000 }, { label: 'genes', value: 20 }] }),
              tool('render_visualization', {
                chart_type: 'line',
                title: 'Allele frequency',
                items: [{ label: 'European', value: 0.14 }, { label: 'African', value: 0.2 }, { label: 'East Asian', value: 0.09 }]
              }),
              tool('render_visualization', {
                chart_type: 'flow',
                title: 'Folate cycle',
                items: ['Dietary folate', 'DHF', 'THF', '5,10-methylene-THF', 'MTHFR step impaired here', '5-methyl-THF'].map((label, i) => ({
                  label,
                  value: 5 - i
                }))
              }),
              tool('render_visualization', { chart_type: 'pie', title: 'Domains', items: [{ label: 'Brain', value: 4 }, { label: 'Pharma', value: 2 }] })
            ]
          }
        ]
      },
      { steps: ['Here are your charts.'] }
    );
    await ask('Chart my genome.');
    await settled();
    const answer = lastAnswer();
    const kinds = await answer.getByTestId('chart-card').evaluateAll((cards) => cards.map((c) => c.getAttribute('data-kind')));
    expect(kinds).toEqual(['donut', 'gauge', 'gauge', 'stat', 'line', 'flow', 'bar']);

    const cards = answer.getByTestId('chart-card');
    expect(await cards.nth(0).getByTestId('donut-slice').count()).toBe(2);
    // 130 without a risk level: clamped to 100, pink, "high"
    const clamped = cards.nth(1);
    expect(await clamped.getByTestId('gauge-value').textContent()).toBe('100');
    expect(await clamped.getByTestId('gauge-label').textContent()).toBe('APOE RISK');
    expect(await clamped.getByTestId('gauge-tier').textContent()).toBe('high');
    expect(await clamped.getByTestId('gauge-arc').getAttribute('stroke')).toBe('#E8A0BF');
    expect(await clamped.getByTestId('gauge').textContent()).toContain('risk tier');
    // a risk level sets the colour and the tier whatever the value
    const moderate = cards.nth(2);
    expect(await moderate.getByTestId('gauge-value').textContent()).toBe('20');
    expect(await moderate.getByTestId('gauge-tier').textContent()).toBe('moderate');
    expect(await moderate.getByTestId('gauge-arc').getAttribute('stroke')).toBe('#C9A961');
    expect(await cards.nth(3).locator('[data-testid=stat-tile] .value').allTextContents()).toEqual(['600,000', '20']);
    expect(await cards.nth(3).locator('[data-testid=stat-tile] .label').allTextContents()).toEqual(['variants', 'genes']);
    expect(await cards.nth(4).getByTestId('line-label').allTextContents()).toEqual(['European', 'African', 'East As…']);
    expect(await cards.nth(4).getByTestId('line-grid').allTextContents()).toEqual(['0.00', '0.50', '1.00']);
    const flow = cards.nth(5);
    expect(await flow.getByTestId('flow-box').count()).toBe(6);
    expect(await flow.getByTestId('flow-arrow').count()).toBe(4);
    expect(await flow.getByTestId('flow-elbow').count()).toBe(1);
    // sorted by step: the item with step 0 comes first
    expect(await flow.getByTestId('flow-box').first().locator('title').textContent()).toBe('5-methyl-THF');
    expect(await cards.nth(6).getByTestId('bar-row').allTextContents()).toEqual([
      expect.stringContaining('Brain'),
      expect.stringContaining('Pharma')
    ]);
    expect((await answer.getByTestId('tools').locator('li').allTextContents()).map((t) => t.trim())).toEqual(
      Array(7).fill('· render_visualization → ok')
    );
    await screenshot(page, 'chat-charts');
  });

  it('a typed question gets a streamed, cited answer with a chart', async () => {
    await openChat();
    model.script(
      {
        steps: [
          'Looking at your APOE markers.',
          {
            tools: [
              tool('get_user_variants', { gene: 'APOE' }),
              tool('lookup_snpedia', { rsid: 'rs429358' }),
              tool('render_visualization', { chart_type: 'gauge', title: 'APOE ε4 dose', items: [{ label: 'APOE', value: 50, risk_level: 'moderate' }] })
            ]
          }
        ]
      },
      { steps: [' You carry one ε4 allele at rs429358 [1].'] }
    );
    await ask('Do I carry APOE ε4?');
    await settled();
    const answer = lastAnswer();
    expect(await answerText(answer)).toBe('Looking at your APOE markers. You carry one ε4 allele at rs429358 1.');
    expect(await answer.locator('button.cite').textContent()).toBe('1');
    expect(await answer.getByTestId('chart-card').getAttribute('data-kind')).toBe('gauge');
    expect(await answer.getByTestId('gauge-value').textContent()).toBe('50');
    expect((await answer.getByTestId('tools').locator('li').allTextContents()).map((t) => t.trim())).toEqual([
      '· get_user_variants → 2 variants',
      '· lookup_snpedia → found',
      '· render_visualization → ok'
    ]);
    await screenshot(page, 'chat-answer');
  });

  it('two questions in a row: each goes out alone, the second model call sees no earlier turn', async () => {
    await openChat();
    chatRequests = [];
    const modelCalls = model.requests.length;
    model.script({ steps: ['First answer.'] }, { steps: ['Second answer.'] });
    await page.getByTestId('suggestions').locator('button').first().click();
    await settled();
    await ask('And what about BDNF?');
    await settled();
    expect(await page.getByTestId('entry-user').count()).toBe(2);
    expect((await page.getByTestId('answer-text').allTextContents()).map((t) => t.trim())).toEqual(['First answer.', 'Second answer.']);
    expect(chatRequests.map((r) => r.postDataJSON().history)).toEqual([[], []]);
    expect(chatRequests.map((r) => r.postDataJSON().specialist)).toEqual([null, null]);
    const second = model.requests[modelCalls + 1] as { messages: { role: string }[] };
    expect(second.messages.filter((m) => m.role !== 'system').map((m) => m.role)).toEqual(['user']);
  });

  it('Enter while an input method composes, and Shift+Enter, do not send', async () => {
    await openChat();
    chatRequests = [];
    const input = page.getByTestId('chat-input');
    await input.fill('かくにん');
    await input.evaluate((el) => {
      el.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', code: 'Enter', isComposing: true, bubbles: true, cancelable: true }));
      el.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', code: 'Enter', keyCode: 229, bubbles: true, cancelable: true }));
    });
    await input.press('Shift+Enter');
    await input.pressSequentially('two');
    await page.waitForTimeout(200);
    expect(chatRequests).toHaveLength(0);
    expect(await input.inputValue()).toBe('かくにん\ntwo');
    expect(await page.getByTestId('entry-user').count()).toBe(0);
  });

  it('an ask button of the gene screen arrives with its question in the input', async () => {
    await page.goto(`${ui.url}/genes/APOE`);
    await page.getByRole('link', { name: 'ask AI about APOE →' }).click();
    await page.waitForURL(/\/chat\?q=/);
    await page.getByTestId('intro').waitFor();
    await expect.poll(() => page.getByTestId('chat-input').inputValue()).toBe('What do my APOE variants tell me?');
    expect(chatRequests.filter((r) => r.postDataJSON().message === 'What do my APOE variants tell me?')).toHaveLength(0);
  });
});

describe('answers that fail', () => {
  it('an "error" event shows "[error] <message>"; busy is cleared and the question stays', async () => {
    // The screen never sends a history; this request is given one the backend cannot translate for
    // the model, which ends the real stream with an error event after the router's.
    await openChat();
    await page.route('**/chat', (route) => {
      const request = route.request();
      if (request.method() !== 'POST') return route.continue();
      const body = request.postDataJSON() as Record<string, unknown>;
      return route.continue({ postData: JSON.stringify({ ...body, history: [{ content: 'a message without a role' }] }) });
    });
    try {
      await ask('Will this fail?');
      await settled();
    } finally {
      await page.unroute('**/chat');
    }
    const paragraphs = await lastAnswer().locator('[data-testid=answer-text] p').allTextContents();
    expect(paragraphs).toHaveLength(1);
    expect(paragraphs[0]).toMatch(/^\[error\] \S/);
    expect(await lastAnswer().getByTestId('specialist').count()).toBe(1);
    expect(await text('[data-testid=entry-user] .user-text')).toBe('Will this fail?');
    expect(await page.getByTestId('chat-input').isDisabled()).toBe(false);
  });

  it('a broken stream keeps the text received and adds "[client error] <message>"', async () => {
    await openChat();
    const breakNow = gate();
    const rest = gate();
    model.script({ steps: ['Received before the break.', { wait: breakNow.promise }, ' The line goes dead here', { wait: rest.promise }, ' and this never arrives.'] });
    relay.cutAt('The line goes dead');
    await ask('Tell me something long.');
    await expect.poll(() => answerText(lastAnswer())).toMatch(/^Received before the break\./);
    breakNow.open();
    await settled();
    rest.open();
    const paragraphs = await lastAnswer().locator('[data-testid=answer-text] p').allTextContents();
    expect(paragraphs).toHaveLength(2);
    expect(paragraphs[0]).toBe('Received before the break.');
    expect(paragraphs[1]).toMatch(/^\[client error\] \S/);
    expect(await page.getByTestId('chat-input').isDisabled()).toBe(false);
    expect(await lastAnswer().getByTestId('cursor').count()).toBe(0);
    await screenshot(page, 'chat-broken-stream');
  });

  it('a refused request shows "[error]" and the service\'s sentence', async () => {
    await openChat();
    const post = (path: string, body?: unknown) =>
      fetch(`${sidecar.url}${path}`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: body === undefined ? undefined : JSON.stringify(body)
      });
    expect((await post('/auth/enable-encryption', { passphrase: PASSPHRASE })).ok).toBe(true);
    expect((await post('/auth/lock')).ok).toBe(true);
    try {
      const calls = model.requests.length;
      await ask('Are you there?');
      await settled();
      const answer = await answerText(lastAnswer());
      expect(answer).toBe('[error] Your genome is locked. Unlock KESTO with your passphrase to see it.');
      expect(model.requests.length).toBe(calls); // refused before any model call
    } finally {
      expect((await post('/auth/unlock', { passphrase: PASSPHRASE })).ok).toBe(true);
    }
  });
});

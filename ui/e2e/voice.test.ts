// Voice on the chat screen in Chromium with a fake microphone that plays a WAV file, against the
// real sidecar whose speech services are stand-ins: the growing 16 kHz windows over the voice
// socket and the final transcript in the input, reading answers aloud in order with the markup
// left out, a new question silencing the old answer, and the whole-recording fallback when the
// capabilities cannot be read. The last check speaks a real sentence made by espeak-ng.

import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import type { Page, WebSocket as PageSocket } from 'playwright-core';
import {
  desktopPage,
  gate,
  launchBrowser,
  makeHome,
  screenshot,
  startLocalModel,
  startSidecar,
  startUi,
  stopCleanly,
  tempDir,
  type Browser,
  type LocalModel,
  type Sidecar,
  type UiServer
} from './harness';
import {
  joinSamples,
  pcmWav,
  startSpeechToText,
  startTextToSpeech,
  tone,
  wavInfo,
  wavSamples,
  type SpeechToText,
  type TextToSpeech
} from './speech';

const PHRASE = ['what', 'does', 'my', 'APOE', 'gene', 'do'];

let home: string;
let files: string;
let ui: UiServer;
let model: LocalModel;
let stt: SpeechToText;
let tts: TextToSpeech;
let sidecar: Sidecar;
let browser: Browser;
let page: Page;

/** Chromium flags for a fake microphone playing `file` once. */
const fakeMicrophone = (file: string) => [
  '--use-fake-ui-for-media-stream',
  '--use-fake-device-for-media-stream',
  `--use-file-for-fake-audio-capture=${file}%noloop`,
  '--autoplay-policy=no-user-gesture-required'
];

/** Window n gets the first n + 1 words of the phrase; the final transcription all of it. */
function scriptedTranscripts(index: number, upload: { filename: string }) {
  if (upload.filename === 'final.wav') return { text: `${PHRASE.join(' ')}?` };
  return { text: PHRASE.slice(0, Math.min(index + 1, PHRASE.length)).join(' ') };
}

beforeAll(async () => {
  home = makeHome();
  files = tempDir('kesto-e2e-voice-');
  model = await startLocalModel();
  stt = await startSpeechToText();
  tts = await startTextToSpeech();
  ui = await startUi();
  sidecar = await startSidecar(home, {
    KESTO_CORS_EXTRA_ORIGINS: JSON.stringify([ui.url]),
    KESTO_LOCAL_BASE_URL: model.url,
    KESTO_STT_BASE_URL: stt.url,
    KESTO_TTS_BASE_URL: tts.url
  });
  expect((await fetch(`${sidecar.url}/upload/reference?sex=female`, { method: 'POST' })).ok).toBe(true);
  // Half a second of quiet, 1.6 s of a tone as loud as speech, then quiet.
  const rate = 48000;
  const speech = path.join(files, 'tone.wav');
  writeFileSync(speech, pcmWav(joinSamples(tone(0.5, rate, 0), tone(1.6, rate, 0.3), tone(4, rate, 0)), rate));
  browser = await launchBrowser({ args: fakeMicrophone(speech) });
  page = await desktopPage(browser.context, () => sidecar.port);
  await page.addInitScript(() => {
    // Every sound the page starts, with its length (which tells the chunks apart).
    const played: number[] = [];
    (window as unknown as { __played: number[] }).__played = played;
    const start = AudioBufferSourceNode.prototype.start;
    AudioBufferSourceNode.prototype.start = function (...args: Parameters<typeof start>) {
      played.push(Math.round((this.buffer?.duration ?? 0) * 1000));
      return start.apply(this, args);
    };
  });
});

beforeEach(() => {
  stt.uploads.length = 0;
  stt.answer = scriptedTranscripts;
  tts.requests.length = 0;
  tts.leftEarly.length = 0;
  tts.answer = () => ({ seconds: 0.2 });
  model.clearScript();
});

afterAll(async () => {
  await browser?.close();
  if (sidecar) await stopCleanly(sidecar);
  await model?.close();
  await stt?.close();
  await tts?.close();
  await ui?.close();
  rmSync(home, { recursive: true, force: true });
  if (files) rmSync(files, { recursive: true, force: true });
});

interface SocketLog {
  sent: (string | Buffer)[];
  received: string[];
}

/** Records the frames of every voice socket the page opens. */
function recordSockets(p: Page): SocketLog {
  const log: SocketLog = { sent: [], received: [] };
  p.on('websocket', (ws: PageSocket) => {
    if (!ws.url().endsWith('/voice/stream')) return;
    ws.on('framesent', (f) => log.sent.push(f.payload));
    ws.on('framereceived', (f) => log.received.push(String(f.payload)));
  });
  return log;
}

async function openVoiceChat(p: Page) {
  await p.goto(`${ui.url}/chat`);
  await p.getByTestId('intro').waitFor();
  await p.getByTestId('voice-mode').click();
  await p.getByTestId('voice-controls').waitFor();
}

const micState = (p: Page) => p.getByTestId('voice-controls').getAttribute('data-state');
const played = (p: Page) => p.evaluate(() => (window as unknown as { __played: number[] }).__played.slice());

/** Checks the frames of one streamed utterance and returns its windows. */
function checkUtterance(log: SocketLog): Buffer[] {
  expect(JSON.parse(String(log.sent[0]))).toEqual({ token: null });
  const windows = log.sent.filter((f): f is Buffer => Buffer.isBuffer(f));
  expect(windows.length).toBeGreaterThanOrEqual(2);
  for (const w of windows) {
    expect(wavInfo(w)).toEqual({
      riff: 'RIFF',
      wave: 'WAVEfmt ',
      format: 1,
      channels: 1,
      sampleRate: 16000,
      byteRate: 32000,
      blockAlign: 2,
      bitsPerSample: 16,
      dataBytes: w.length - 44,
      riffSize: w.length - 8
    });
  }
  for (let i = 1; i < windows.length; i++) expect(windows[i].length).toBeGreaterThan(windows[i - 1].length);
  // The last window goes out once more right before "finalize", which ends the frames.
  const last = log.sent.at(-1);
  expect(JSON.parse(String(last))).toEqual({ type: 'finalize' });
  expect(Buffer.isBuffer(log.sent.at(-2))).toBe(true);
  return windows;
}

describe('speaking a question', () => {
  it('streams growing 16 kHz windows, shows the transcript as it settles and puts the final one in the input', async () => {
    const log = recordSockets(page);
    await openVoiceChat(page);
    expect(await page.getByTestId('mic').textContent()).toBe('⏺ mic');
    await page.getByTestId('mic').click();
    await expect.poll(() => micState(page)).toBe('recording');
    expect(await page.getByTestId('mic').textContent()).toBe('■ stop');
    expect(await page.getByTestId('voice-status').textContent()).toBe('listening… speak, then pause or press stop');
    await screenshot(page, 'voice-recording');

    // The tone ends; a second of quiet ends the utterance; the final transcript fills the input.
    await expect.poll(() => page.getByTestId('chat-input').inputValue(), { timeout: 20_000 }).toBe('what does my APOE gene do?');
    await expect.poll(() => micState(page)).toBe('idle');
    expect(await page.getByTestId('voice-status').count()).toBe(0);

    const windows = checkUtterance(log);
    // About 1.6 s of tone, up to 0.4 s before it and 1 s of quiet after it.
    const seconds = (windows.at(-1)!.length - 44) / 32000;
    expect(seconds).toBeGreaterThan(2);
    expect(seconds).toBeLessThan(3.6);
    // The sidecar passed every window on, then the last one as the final transcription.
    const names = stt.uploads.map((u) => u.filename);
    expect(names.at(-1)).toBe('final.wav');
    expect(names.slice(0, -1).every((n) => n === 'window.wav')).toBe(true);
    expect(stt.uploads.at(-1)!.data.equals(windows.at(-1)!)).toBe(true);
    expect(stt.uploads.every((u) => u.contentType === 'audio/wav')).toBe(true);
    // Progress came back as committed and interim words before the final text.
    const messages = log.received.map((m) => JSON.parse(m) as Record<string, unknown>);
    expect(messages.at(-1)).toEqual({ committed: 'what does my APOE gene do?', interim: '', final: true });
    expect(messages.slice(0, -1).length).toBeGreaterThanOrEqual(1);
    expect(messages[0]).toEqual({ committed: '', interim: 'what' });
    // The question is not sent by itself.
    expect(await page.getByTestId('entry-user').count()).toBe(0);
  });

  it('a speech service that fails ends the recording with "voice stream dropped"', async () => {
    const log = recordSockets(page);
    stt.answer = () => ({ status: 500 });
    await openVoiceChat(page);
    await page.getByTestId('mic').click();
    await expect.poll(() => page.getByTestId('voice-status').textContent()).toBe('voice stream dropped');
    expect(await micState(page)).toBe('idle');
    expect(await page.getByTestId('mic').textContent()).toBe('⏺ mic');
    expect(log.received).toEqual(['{"error":"stt_unreachable"}']);
    expect(await page.getByTestId('chat-input').inputValue()).toBe('');
  });

  it('uses the whole-recording path when the capabilities cannot be read, and asks for them again next time', async () => {
    let asked = 0;
    await page.route('**/voice/capabilities', (route) => {
      asked++;
      return route.fulfill({ status: 500, body: 'Internal Server Error' });
    });
    try {
      stt.answer = () => ({ text: 'is coffee bad for me' });
      await openVoiceChat(page);
      await page.getByTestId('mic').click();
      await expect.poll(() => micState(page)).toBe('recording');
      await page.waitForTimeout(800); // let the recorder gather some sound
      await page.getByTestId('mic').click();
      await expect.poll(() => page.getByTestId('chat-input').inputValue()).toBe('is coffee bad for me');
      await expect.poll(() => micState(page)).toBe('idle');
      expect(asked).toBe(1);
      expect(stt.uploads).toHaveLength(1);
      expect(stt.uploads[0].filename).toBe('recording.webm');
      expect(stt.uploads[0].contentType).toBe('audio/wav'); // what the service is told, whatever the format
      expect(stt.uploads[0].data.subarray(0, 4).toString('hex')).toBe('1a45dfa3'); // a WebM recording
      expect(stt.uploads[0].query).toEqual({ output: 'json', task: 'transcribe', encode: 'true' });

      stt.answer = () => ({ status: 500 });
      await page.getByTestId('mic').click();
      await expect.poll(() => micState(page)).toBe('recording');
      expect(asked).toBe(2);
      await page.getByTestId('mic').click();
      await expect.poll(() => micState(page)).toBe('idle');
      // the service's own sentence, not the status line
      expect(await page.getByTestId('voice-status').textContent()).toMatch(/^STT error: speech-to-text service answered HTTP 500/);
    } finally {
      await page.unroute('**/voice/capabilities');
    }
  });
});

describe('reading answers aloud', () => {
  it('warms the voice up, then asks for each sentence in order with the markup left out', async () => {
    await openVoiceChat(page);
    await page.getByTestId('tts').click();
    expect(await page.getByTestId('tts').getAttribute('aria-pressed')).toBe('true');
    await expect.poll(() => tts.requests.length).toBe(1);
    expect(tts.requests[0]).toEqual({ model: 'kokoro', input: '.', voice: 'af_sky', response_format: 'wav' });

    const asked: string[] = [];
    const listener = (r: { url: () => string; postData: () => string | null }) => {
      if (r.url().endsWith('/voice/synthesize')) asked.push(r.postData() ?? '');
    };
    page.on('request', listener);
    try {
      model.script({
        steps: ['**APOE** is a gene [1]. ', 'It has *three* common alleles. ', 'See `apoe_tool` and [SNPedia](https://www.snpedia.com) for more.']
      });
      await page.getByTestId('chat-input').fill('What is APOE?');
      await page.getByTestId('chat-input').press('Enter');
      await expect.poll(() => asked.length).toBe(3);
    } finally {
      page.off('request', listener);
    }
    expect(asked.map((b) => JSON.parse(b))).toEqual([
      { text: 'APOE is a gene .', voice: 'af_nicole' },
      { text: 'It has three common alleles.', voice: 'af_nicole' },
      { text: 'See  and SNPedia for more.', voice: 'af_nicole' }
    ]);
    await expect.poll(() => tts.requests.length).toBe(4);
    expect(tts.requests.slice(1).map((r) => r.voice)).toEqual(['af_nicole', 'af_nicole', 'af_nicole']);
    // All three play, one after the other, and the reading ends.
    await expect.poll(() => played(page), { timeout: 15_000 }).toEqual([200, 200, 200]);
    await page.getByTestId('reading-stop').waitFor({ state: 'detached', timeout: 15_000 });
  });

  it('a new question stops the old answer: nothing more of it plays, its synthesis is let go', async () => {
    await openVoiceChat(page);
    await page.getByTestId('tts').click();
    await page.evaluate(() => ((window as unknown as { __played: number[] }).__played.length = 0));
    const held = gate();
    // The old answer: a long first sentence, a second one ready behind it, a third still coming.
    tts.answer = (r) =>
      r.input.startsWith('First') ? { seconds: 8 } : r.input.startsWith('Second') ? { seconds: 0.5 } : r.input.startsWith('Third') ? { seconds: 0.7, hold: held.promise } : { seconds: 0.3 };
    try {
      model.script({ steps: ['First, a long sentence to read. ', 'Second sentence here. ', 'Third sentence follows.'] });
      await page.getByTestId('chat-input').fill('Tell me three things');
      await page.getByTestId('chat-input').press('Enter');
      await expect.poll(() => played(page)).toEqual([8000]);
      await page.getByTestId('reading-stop').waitFor();
      await expect.poll(() => tts.requests.filter((r) => r.input.startsWith('Third')).length).toBe(1);
      await page.locator('[data-testid=conversation][data-busy=false]').waitFor();

      model.script({ steps: ['Newer answer here.'] });
      await page.getByTestId('chat-input').fill('Something else');
      await page.getByTestId('chat-input').press('Enter');
      await expect.poll(() => played(page), { timeout: 10_000 }).toEqual([8000, 300]);
      // The held synthesis was given up by the page and, through the sidecar, at the service.
      await expect.poll(() => tts.leftEarly.map((r) => r.input)).toEqual(['Third sentence follows.']);
    } finally {
      held.open();
    }
    await page.waitForTimeout(1500);
    expect(await played(page)).toEqual([8000, 300]); // the second sentence never played
  });
});

describe('real speech', () => {
  it('a sentence spoken by espeak-ng goes through the capture module, the socket and the sidecar', async () => {
    expect(existsSync('/usr/bin/espeak-ng'), 'espeak-ng is installed by scripts/install-deps').toBe(true);
    const spoken = path.join(files, 'espeak.wav');
    execFileSync('/usr/bin/espeak-ng', ['-v', 'en-us', '-s', '150', '-w', spoken, 'What does my APOE gene do?']);
    const { rate, samples } = wavSamples(readFileSync(spoken));
    const speechSeconds = samples.length / rate;
    const padded = path.join(files, 'espeak-padded.wav');
    writeFileSync(padded, pcmWav(joinSamples(tone(0.5, rate, 0), samples, tone(4, rate, 0)), rate));

    const real = await launchBrowser({ args: fakeMicrophone(padded) });
    try {
      const p = await desktopPage(real.context, () => sidecar.port);
      const log = recordSockets(p);
      await openVoiceChat(p);
      await p.getByTestId('mic').click();
      await expect.poll(() => micState(p)).toBe('recording');
      await expect.poll(() => p.getByTestId('chat-input').inputValue(), { timeout: 30_000 }).toBe('what does my APOE gene do?');
      await expect.poll(() => micState(p)).toBe('idle');
      const windows = checkUtterance(log);
      // The utterance spans the speech (pauses between words do not end it) and about 1 s of quiet.
      const seconds = (windows.at(-1)!.length - 44) / 32000;
      expect(seconds).toBeGreaterThan(speechSeconds * 0.8);
      expect(seconds).toBeLessThan(speechSeconds + 2.5);
      // What the speech service got is the same audio, at 16 kHz.
      const heard = wavSamples(stt.uploads.at(-1)!.data);
      expect(heard.rate).toBe(16000);
      const peak = heard.samples.reduce((m, s) => Math.max(m, Math.abs(s)), 0);
      expect(peak).toBeGreaterThan(0.05);
    } finally {
      await real.close();
    }
  });
});

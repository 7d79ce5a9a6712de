import { describe, expect, it, vi } from 'vitest';
import { concatFrames, encodeWav } from './wav';
import { MAX_UTTERANCE_SAMPLES, PRE_ROLL_SAMPLES, VoiceActivity } from './vad';
import { recordingExtension } from './input.svelte';
import { voiceSocketUrl } from '../api/client';

interface Downsampler {
  process(inputs: Float32Array[][]): boolean;
}
type Port = { postMessage(m: { frame: Float32Array; rms: number }): void };
// The capture module is a plain script for the audio thread, served as it is: loaded by its address.
const worklet = new URL('../../../static/voice-worklet.js', import.meta.url).href;
const { Downsampler16k } = (await import(/* @vite-ignore */ worklet)) as {
  Downsampler16k: new (options: object, rate: number, port: Port) => Downsampler;
};

describe('WAV encoding', () => {
  it('writes the 44-byte PCM header and clamped, scaled, truncated samples', () => {
    const wav = encodeWav(new Float32Array([0, 1, -1, 2, -2, 0.5, -0.5, 0.00002]));
    const v = new DataView(wav);
    const ascii = (at: number) => String.fromCharCode(...new Uint8Array(wav, at, 4));
    expect([ascii(0), ascii(8), ascii(12), ascii(36)]).toEqual(['RIFF', 'WAVE', 'fmt ', 'data']);
    expect(wav.byteLength).toBe(44 + 16);
    expect(v.getUint32(4, true)).toBe(36 + 16);
    expect([v.getUint32(16, true), v.getUint16(20, true), v.getUint16(22, true)]).toEqual([16, 1, 1]);
    expect([v.getUint32(24, true), v.getUint32(28, true), v.getUint16(32, true), v.getUint16(34, true)]).toEqual([16000, 32000, 2, 16]);
    expect(v.getUint32(40, true)).toBe(16);
    const samples = Array.from({ length: 8 }, (_, i) => v.getInt16(44 + 2 * i, true));
    expect(samples).toEqual([0, 32767, -32768, 32767, -32768, 16383, -16384, 0]);
  });

  it('joins frames in order', () => {
    expect(Array.from(concatFrames([new Float32Array([1, 2]), new Float32Array([]), new Float32Array([3])]))).toEqual([1, 2, 3]);
  });
});

describe('voice activity detection', () => {
  const frame = (n: number, value = 0) => new Float32Array(n).fill(value);

  it('starts with the pre-roll, keeps at most 400 ms of it, and ends after the silence', () => {
    const end = vi.fn();
    const vad = new VoiceActivity(1000, end);
    for (let i = 0; i < 10; i++) vad.push(frame(1600, i), 0.001); // 1 s of quiet: 400 ms are kept
    const loud = frame(1600, 99);
    vad.push(loud, 0.05);
    expect(vad.speaking).toBe(true);
    expect(vad.samples).toBeLessThanOrEqual(PRE_ROLL_SAMPLES + 1600);
    expect(vad.utterance.at(-1)).toBe(loud); // the starting frame is in it once
    expect(vad.utterance.filter((f) => f === loud)).toHaveLength(1);
    expect(vad.utterance[0][0]).toBe(7); // the oldest frames were dropped
    vad.push(frame(1600), 0.009); // between the levels: the silence time stays
    expect(vad.silenceMs).toBe(0);
    for (let i = 0; i < 9; i++) vad.push(frame(1600), 0.001);
    expect(end).not.toHaveBeenCalled();
    vad.push(frame(1600), 0.001); // 10 × 100 ms
    expect(end).toHaveBeenCalledTimes(1);
  });

  it('ends speech that never falls silent at 25 s', () => {
    const end = vi.fn();
    const vad = new VoiceActivity(1000, end);
    let frames = 0;
    while (!end.mock.calls.length && frames < 1000) {
      vad.push(frame(1600, 0.5), 0.5);
      frames++;
    }
    expect(vad.samples).toBe(MAX_UTTERANCE_SAMPLES);
  });

  it('never drops the frame that starts the speech, however large', () => {
    const vad = new VoiceActivity(1000, () => undefined);
    vad.push(frame(8000), 0);
    vad.push(frame(9000), 0.5);
    expect(vad.samples).toBe(9000);
  });
});

describe('capture module', () => {
  function run(rate: number, seconds: number, signal: (t: number) => number) {
    const posted: { frame: Float32Array; rms: number }[] = [];
    const port: Port = { postMessage: (m) => void posted.push(m) };
    const node = new Downsampler16k({}, rate, port);
    const total = Math.round(rate * seconds);
    for (let at = 0; at < total; at += 128) {
      const block = new Float32Array(Math.min(128, total - at));
      for (let i = 0; i < block.length; i++) block[i] = signal((at + i) / rate);
      node.process([[block]]);
    }
    return posted;
  }

  it.each([16000, 44100, 48000])('yields 16 kHz frames from a context at %i Hz', (rate) => {
    const posted = run(rate, 1, (t) => 0.5 * Math.sin(2 * Math.PI * 440 * t));
    const samples = posted.reduce((n, p) => n + p.frame.length, 0);
    expect(Math.abs(samples - 16000)).toBeLessThanOrEqual(2);
    // A 440 Hz tone passes: its level stays near 0.5 / √2 once the filter has settled.
    const late = posted.at(-1)!;
    expect(late.rms).toBeGreaterThan(0.3);
    expect(late.rms).toBeLessThan(0.4);
  });

  it('posts the level of each frame', () => {
    const posted = run(48000, 0.1, () => 0.25);
    const last = posted.at(-1)!;
    const rms = Math.sqrt(last.frame.reduce((s, x) => s + x * x, 0) / last.frame.length);
    expect(last.rms).toBeCloseTo(rms, 6);
  });
});

describe('voice socket address', () => {
  it.each([
    ['http://127.0.0.1:4321', 'http:', 'ws://127.0.0.1:4321/voice/stream'],
    ['https://kesto.example/', 'https:', 'wss://kesto.example/voice/stream'],
    ['/api', 'https:', 'wss://app.example/voice-ws'],
    ['/api', 'http:', 'ws://app.example/voice-ws']
  ])('%s on a %s page', (base, protocol, url) => {
    expect(voiceSocketUrl(base, { protocol, host: 'app.example' })).toBe(url);
  });

  it.each([
    ['audio/webm;codecs=opus', 'webm'],
    ['audio/ogg;codecs=opus', 'ogg'],
    ['audio/mp4', 'm4a'],
    ['audio/aac', 'm4a'],
    ['audio/wav', 'wav'],
    ['', 'webm']
  ])('a %s recording is named .%s', (type, ext) => {
    expect(recordingExtension(type)).toBe(ext);
  });
});

// The four voice characters: Web Audio chains that colour the synthesised speech, all ending in
// one analyser (for the level meter) and the speakers.

import type { VoiceCharacter } from '$lib/stores/voice';

export interface VoiceChains {
  inputs: Record<VoiceCharacter, AudioNode>;
  analyser: AnalyserNode;
}

function compressor(ctx: AudioContext, threshold: number, ratio: number, attack: number, release: number, knee?: number) {
  const c = ctx.createDynamicsCompressor();
  c.threshold.value = threshold;
  c.ratio.value = ratio;
  c.attack.value = attack;
  c.release.value = release;
  if (knee !== undefined) c.knee.value = knee;
  return c;
}

function filter(ctx: AudioContext, type: BiquadFilterType, frequency: number, q?: number) {
  const f = ctx.createBiquadFilter();
  f.type = type;
  f.frequency.value = frequency;
  if (q !== undefined) f.Q.value = q;
  return f;
}

function gain(ctx: AudioContext, value: number) {
  const g = ctx.createGain();
  g.gain.value = value;
  return g;
}

/** Two channels of 50 ms of noise decaying as (1 − t)³: a small room. */
function roomImpulse(ctx: AudioContext): AudioBuffer {
  const length = Math.max(1, Math.round(ctx.sampleRate * 0.05));
  const impulse = ctx.createBuffer(2, length, ctx.sampleRate);
  for (let ch = 0; ch < 2; ch++) {
    const data = impulse.getChannelData(ch);
    for (let i = 0; i < length; i++) data[i] = (Math.random() * 2 - 1) * (1 - i / length) ** 3;
  }
  return impulse;
}

/** A 256-point curve: the input clamped to ±0.25 and scaled by 4. */
function clipCurve(): Float32Array<ArrayBuffer> {
  const curve = new Float32Array(256);
  for (let i = 0; i < 256; i++) {
    const x = (i / 255) * 2 - 1;
    curve[i] = Math.max(-0.25, Math.min(0.25, x)) * 4;
  }
  return curve;
}

export function buildChains(ctx: AudioContext): VoiceChains {
  const analyser = ctx.createAnalyser();
  analyser.fftSize = 256;
  analyser.smoothingTimeConstant = 0.8;
  analyser.connect(ctx.destination);

  const natural = gain(ctx, 1);
  natural.connect(analyser);

  // vitruvian: high-pass, a dry path and a little room, then gentle compression
  const vHigh = filter(ctx, 'highpass', 180, 0.7);
  const vDry = gain(ctx, 0.85);
  const vVerb = ctx.createConvolver();
  vVerb.buffer = roomImpulse(ctx);
  const vWet = gain(ctx, 0.15);
  const vComp = compressor(ctx, -24, 4, 0.003, 0.25, 30);
  vHigh.connect(vDry).connect(vComp);
  vHigh.connect(vVerb).connect(vWet).connect(vComp);
  vComp.connect(analyser);

  // robot: high-pass, hard clipping, a narrow band, heavy compression
  const rHigh = filter(ctx, 'highpass', 200);
  const rShape = ctx.createWaveShaper();
  rShape.curve = clipCurve();
  rShape.oversample = '4x';
  const rBand = filter(ctx, 'bandpass', 1500, 2.5);
  const rComp = compressor(ctx, -18, 10, 0.001, 0.08);
  rHigh.connect(rShape).connect(rBand).connect(rComp).connect(analyser);

  // synth: high-pass into a gain buzzing at 100 Hz, low-pass, heavy compression
  const sHigh = filter(ctx, 'highpass', 250);
  const sMod = gain(ctx, 1);
  const lfo = ctx.createOscillator();
  lfo.type = 'sawtooth';
  lfo.frequency.value = 100;
  const depth = gain(ctx, 0.5);
  lfo.connect(depth).connect(sMod.gain);
  lfo.start();
  const sLow = filter(ctx, 'lowpass', 3500);
  const sComp = compressor(ctx, -10, 15, 0.001, 0.05);
  sHigh.connect(sMod).connect(sLow).connect(sComp).connect(analyser);

  return { inputs: { natural, vitruvian: vHigh, robot: rHigh, synth: sHigh }, analyser };
}

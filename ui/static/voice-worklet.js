// Capture module of the voice input: runs on the audio thread, turns the microphone's blocks into
// 16 kHz mono frames (whatever rate the audio context really runs at) and posts each frame with
// its level. It does nothing else.

const TARGET_RATE = 16000;

const Base = typeof AudioWorkletProcessor === 'function' ? AudioWorkletProcessor : class {};

export class Downsampler16k extends Base {
  /** `rate`: the context's real sample rate (the platform may not honour the one asked for). */
  constructor(options, rate = typeof sampleRate === 'number' ? sampleRate : TARGET_RATE, port = undefined) {
    super(options);
    if (port) this.port = port;
    this.ratio = rate / TARGET_RATE;
    const fc = Math.min(0.5, 8000 / rate);
    this.a = Math.exp(-2 * Math.PI * fc);
    this.previous = 0;
    this.carry = [];
    this.position = 0;
  }

  /** One block of input samples; returns the 16 kHz samples it completed (also posted). */
  take(input) {
    for (let i = 0; i < input.length; i++) {
      this.previous = this.a * this.previous + (1 - this.a) * input[i];
      this.carry.push(this.previous);
    }
    const out = [];
    while (Math.floor(this.position) + 1 < this.carry.length) {
      const whole = Math.floor(this.position);
      const frac = this.position - whole;
      out.push(this.carry[whole] * (1 - frac) + this.carry[whole + 1] * frac);
      this.position += this.ratio;
    }
    // Drop the whole samples already passed; the read position keeps its fraction (and, at high
    // ratios, any samples still to skip in the next block).
    const drop = Math.min(Math.floor(this.position), this.carry.length);
    if (drop > 0) {
      this.carry.splice(0, drop);
      this.position -= drop;
    }
    if (out.length === 0) return null;
    const frame = Float32Array.from(out);
    let sum = 0;
    for (let i = 0; i < frame.length; i++) sum += frame[i] * frame[i];
    const rms = Math.sqrt(sum / frame.length);
    this.port.postMessage({ frame, rms }, [frame.buffer]);
    return { frame, rms };
  }

  process(inputs) {
    const channel = inputs[0] && inputs[0][0];
    if (channel && channel.length > 0) this.take(channel);
    return true;
  }
}

if (typeof registerProcessor === 'function') registerProcessor('downsampler-16k', Downsampler16k);

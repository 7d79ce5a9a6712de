// Voice activity detection over the 16 kHz frames of the capture module: a pre-roll kept while
// nobody speaks, the utterance from the first loud frame on, and its end after enough silence or
// at the length limit.

export const SPEECH_LEVEL = 0.012;
export const SILENCE_LEVEL = 0.006;
export const PRE_ROLL_SAMPLES = 6400;
export const MAX_UTTERANCE_SAMPLES = 25 * 16000;
export const DEFAULT_SILENCE_MS = 1000;

export class VoiceActivity {
  speaking = false;
  silenceMs = 0;
  /** Frames of the utterance so far. */
  utterance: Float32Array[] = [];
  samples = 0;
  #preRoll: Float32Array[] = [];
  #preRollSamples = 0;
  #silenceLimitMs: number;
  #onEnd: () => void;

  constructor(silenceLimitMs: number, onEnd: () => void) {
    this.#silenceLimitMs = silenceLimitMs;
    this.#onEnd = onEnd;
  }

  /** One frame and its level (root mean square). */
  push(frame: Float32Array, rms: number): void {
    let started = false;
    if (!this.speaking) {
      this.#preRoll.push(frame);
      this.#preRollSamples += frame.length;
      while (this.#preRollSamples > PRE_ROLL_SAMPLES && this.#preRoll.length > 1) {
        this.#preRollSamples -= this.#preRoll.shift()!.length;
      }
    }
    if (rms >= SPEECH_LEVEL) {
      if (!this.speaking) {
        this.speaking = true;
        started = true;
        this.utterance = this.#preRoll;
        this.samples = this.#preRollSamples;
        this.#preRoll = [];
        this.#preRollSamples = 0;
      }
      this.silenceMs = 0;
    } else if (rms < SILENCE_LEVEL && this.speaking) {
      this.silenceMs += frame.length / 16;
    }
    if (this.speaking) {
      if (!started) {
        this.utterance.push(frame);
        this.samples += frame.length;
      }
      if (this.silenceMs >= this.#silenceLimitMs || this.samples >= MAX_UTTERANCE_SAMPLES) this.#onEnd();
    }
  }

  clear(): void {
    this.speaking = false;
    this.silenceMs = 0;
    this.utterance = [];
    this.samples = 0;
    this.#preRoll = [];
    this.#preRollSamples = 0;
  }
}

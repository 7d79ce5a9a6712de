// Reading answers aloud: the streamed answer is cut into chunks, each chunk's speech is requested
// at once (requests overlap), and the chunks play strictly in the order they were cut, through the
// chosen voice character at the chosen speed. A generation number makes everything of an older
// answer inert once the reading is stopped.

import { Chunker, speakableText } from './speechText';
import { buildChains, type VoiceChains } from './characters';
import type { VoiceCharacter } from '$lib/stores/voice';

export interface ReadAloudDeps {
  /** The synthesis request: the audio bytes of the text, or a failure. */
  synthesize(text: string, signal: AbortSignal): Promise<ArrayBuffer>;
  character(): VoiceCharacter;
  speed(): number;
}

export class ReadAloud {
  /** Chunks queued or playing. */
  pending = $state(0);
  /** Output level of the sound that plays, 0 to 1. */
  level = $state(0);
  #deps: ReadAloudDeps;
  #chunker: Chunker;
  #generation = 0;
  #tail: Promise<void> = Promise.resolve();
  #context: AudioContext | null = null;
  #chains: VoiceChains | null = null;
  #playing: AudioBufferSourceNode | null = null;
  #controller = new AbortController();
  #meterFrame = 0;

  constructor(deps: ReadAloudDeps) {
    this.#deps = deps;
    this.#chunker = new Chunker((chunk) => this.speak(chunk));
  }

  get reading(): boolean {
    return this.pending > 0;
  }

  /** Creates (or resumes) the audio output; call it from a user's gesture. */
  prepare(): void {
    if (!this.#context) {
      try {
        this.#context = new AudioContext();
        this.#chains = buildChains(this.#context);
      } catch {
        this.#context = null;
        return;
      }
    }
    if (this.#context.state === 'suspended') void this.#context.resume().catch(() => undefined);
  }

  /** A fragment of the answer. */
  push(text: string): void {
    this.#chunker.push(text);
  }

  /** The answer is complete. */
  done(): void {
    this.#chunker.done();
  }

  /** Speaks one chunk after those queued before it. */
  speak(chunk: string): void {
    const text = speakableText(chunk);
    if (text === '') return;
    const generation = this.#generation;
    const signal = this.#controller.signal;
    const audio = this.#deps.synthesize(text, signal);
    audio.catch(() => undefined); // judged when its turn comes
    this.pending++;
    this.#tail = this.#tail.then(async () => {
      try {
        if (generation !== this.#generation) return;
        const bytes = await audio;
        if (generation !== this.#generation || !this.#context) return;
        const decoded = await this.#context.decodeAudioData(bytes);
        if (generation !== this.#generation) return;
        await this.#play(decoded);
      } catch {
        // a failed chunk is skipped; the reading goes on
      } finally {
        if (generation === this.#generation) this.pending--;
      }
    });
  }

  /** Stops the reading: nothing queued or still being synthesised of it will play. */
  stop(): void {
    this.#generation++;
    this.#controller.abort();
    this.#controller = new AbortController();
    this.#chunker.reset();
    const playing = this.#playing;
    this.#playing = null;
    try {
      playing?.stop();
    } catch {
      // never started
    }
    this.pending = 0;
    this.level = 0;
  }

  /** The screen is going away: stop and close the audio output. */
  close(): void {
    this.stop();
    cancelAnimationFrame(this.#meterFrame);
    void this.#context?.close().catch(() => undefined);
    this.#context = null;
    this.#chains = null;
  }

  #play(buffer: AudioBuffer): Promise<void> {
    const context = this.#context!;
    const chains = this.#chains!;
    const source = context.createBufferSource();
    source.buffer = buffer;
    source.playbackRate.value = this.#deps.speed();
    source.connect(chains.inputs[this.#deps.character()]);
    this.#playing = source;
    return new Promise<void>((resolve) => {
      // A context that never runs (no audio device) must not hold the queue forever.
      const limit = setTimeout(finish, (buffer.duration / Math.max(0.5, this.#deps.speed())) * 1000 + 1500);
      function finish() {
        clearTimeout(limit);
        resolve();
      }
      source.onended = () => {
        source.disconnect();
        if (this.#playing === source) this.#playing = null;
        finish();
      };
      source.start();
      this.#meter(chains.analyser);
    });
  }

  #meter(analyser: AnalyserNode): void {
    cancelAnimationFrame(this.#meterFrame);
    const bins = new Uint8Array(analyser.frequencyBinCount);
    const tick = () => {
      if (!this.reading) {
        this.level = 0;
        return;
      }
      analyser.getByteFrequencyData(bins);
      let sum = 0;
      for (const b of bins) sum += b;
      this.level = bins.length ? sum / bins.length / 255 : 0;
      this.#meterFrame = requestAnimationFrame(tick);
    };
    this.#meterFrame = requestAnimationFrame(tick);
  }
}

// Reading answers aloud: the streamed answer cut into speakable chunks, and each chunk freed of
// the markup that should not be spoken.

export const FLUSH_DELAY_MS = 400;

/** The chunk as it should be spoken: no citation markers, emphasis, code spans, heading marks or link targets. */
export function speakableText(chunk: string): string {
  return chunk
    .replace(/\[\d+\]/g, '')
    .replace(/`[^`]*`/g, '')
    .replace(/\[([^\]]*)\]\([^)]*\)/g, '$1')
    .replace(/\*\*/g, '')
    .replace(/\*/g, '')
    .replace(/^#{1,6}[ \t]*/gm, '')
    .trim();
}

const SENTENCE = /^[\s\S]*?[.!?]["'”’)\]]*(?=\s)/;
const CLAUSE_END = /[,;:—–]/;

/** The next chunk at the start of `buffer` and the rest, or null when none is ready yet. */
export function nextChunk(buffer: string, spokeBefore: boolean): { chunk: string; rest: string } | null {
  // A sentence: the shortest beginning that ends with . ! or ? (and closing marks) before white space.
  const sentence = SENTENCE.exec(buffer);
  if (sentence && sentence[0].trim().length >= (spokeBefore ? 8 : 4)) {
    return { chunk: sentence[0], rest: buffer.slice(sentence[0].length) };
  }
  if (buffer.length >= 20) {
    // A clause of at least 15 characters ending in , ; : or a dash, followed by white space and more.
    for (let i = 14; i < buffer.length - 2; i++) {
      if (CLAUSE_END.test(buffer[i]) && /\s/.test(buffer[i + 1]) && buffer.slice(i + 1).trim() !== '') {
        return { chunk: buffer.slice(0, i + 1), rest: buffer.slice(i + 1) };
      }
    }
  }
  // Eight whole words or more: everything before the last blank.
  if ((buffer.match(/\S+\s/g) ?? []).length >= 8) {
    let cut = buffer.length - 1;
    while (cut > 0 && !/\s/.test(buffer[cut])) cut--;
    return { chunk: buffer.slice(0, cut), rest: buffer.slice(cut) };
  }
  return null;
}

export interface ChunkerHost {
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

/** Cuts streamed text into chunks and hands each to `speak` as soon as it is complete. */
export class Chunker {
  #buffer = '';
  #spoke = false;
  #timer: unknown = null;
  #speak: (chunk: string) => void;
  #host: ChunkerHost;

  constructor(speak: (chunk: string) => void, host: ChunkerHost = { setTimeout: (f, ms) => setTimeout(f, ms), clearTimeout: (h) => clearTimeout(h as number) }) {
    this.#speak = speak;
    this.#host = host;
  }

  push(text: string): void {
    this.#buffer += text;
    this.#cancelTimer();
    for (;;) {
      const next = nextChunk(this.#buffer, this.#spoke);
      if (!next) break;
      this.#buffer = next.rest;
      this.#emit(next.chunk);
    }
    if (this.#buffer.trim() !== '') {
      this.#timer = this.#host.setTimeout(() => {
        this.#timer = null;
        const rest = this.#buffer;
        this.#buffer = '';
        this.#emit(rest);
      }, FLUSH_DELAY_MS);
    }
  }

  /** The answer is complete: speak what remains. */
  done(): void {
    this.#cancelTimer();
    const rest = this.#buffer;
    this.#buffer = '';
    if (rest.trim().length >= 2) this.#emit(rest);
    this.#spoke = false;
  }

  /** Forget everything (a new question, or the reading stopped). */
  reset(): void {
    this.#cancelTimer();
    this.#buffer = '';
    this.#spoke = false;
  }

  #emit(chunk: string): void {
    if (chunk.trim() === '') return;
    this.#spoke = true;
    this.#speak(chunk);
  }

  #cancelTimer(): void {
    if (this.#timer !== null) this.#host.clearTimeout(this.#timer);
    this.#timer = null;
  }
}

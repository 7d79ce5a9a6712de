// Reading an event stream of the backend (the answer of POST /chat, the model download of
// POST /local-ai/pull): server-sent events whose frames each carry one `data:` line of JSON. The reader is incremental: bytes are decoded as they come (a character
// split across two reads is kept whole), the text is split at blank lines, and the unfinished tail
// waits for the next read. Frames without a data line, with empty data or with data that is not a
// JSON object are skipped; the tail left when the stream ends was never finished and is dropped.

import type { ChatEvent } from './types';

/** A blank line: two line breaks, each optionally preceded by a carriage return. */
const FRAME_END = /\r?\n\r?\n/;

/** The event of one complete frame, or null when the frame holds none. */
export function parseFrame<T extends object = ChatEvent>(frame: string): T | null {
  const line = frame.split(/\r?\n/).find((l) => l.startsWith('data:'));
  if (line === undefined) return null;
  const data = line.slice('data:'.length).trim();
  if (data === '') return null;
  let value: unknown;
  try {
    value = JSON.parse(data);
  } catch {
    return null;
  }
  if (value === null || typeof value !== 'object' || Array.isArray(value)) return null;
  return value as T;
}

/** Splits text fed in pieces into frames; `push` returns the events of the frames it completed. */
export class FrameSplitter<T extends object = ChatEvent> {
  #buffer = '';

  push(text: string): T[] {
    this.#buffer += text;
    const events: T[] = [];
    for (;;) {
      const match = FRAME_END.exec(this.#buffer);
      if (!match) break;
      const frame = this.#buffer.slice(0, match.index);
      this.#buffer = this.#buffer.slice(match.index + match[0].length);
      const event = parseFrame<T>(frame);
      if (event) events.push(event);
    }
    return events;
  }

  /** What has arrived since the last complete frame. */
  get tail(): string {
    return this.#buffer;
  }
}

/** The events of a response body, in order, as their frames complete. */
export async function* readEvents<T extends object>(body: ReadableStream<Uint8Array>): AsyncGenerator<T> {
  const reader = body.getReader();
  const decoder = new TextDecoder('utf-8');
  const splitter = new FrameSplitter<T>();
  try {
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      yield* splitter.push(decoder.decode(value, { stream: true }));
    }
    yield* splitter.push(decoder.decode());
  } finally {
    // Leaving early (the screen went away) cancels the request instead of reading it to the end.
    reader.cancel().catch(() => undefined);
    reader.releaseLock();
  }
}

/** The events of the chat's answer. */
export function readChatEvents(body: ReadableStream<Uint8Array>): AsyncGenerator<ChatEvent> {
  return readEvents<ChatEvent>(body);
}

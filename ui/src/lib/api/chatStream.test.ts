import { describe, expect, it } from 'vitest';
import { FrameSplitter, parseFrame, readChatEvents } from './chatStream';
import type { ChatEvent } from './types';

describe('one frame', () => {
  it.each([
    ['data: {"type":"done"}', { type: 'done' }],
    ['data:{"type":"done"}', { type: 'done' }],
    ['data:   {"type":"delta","text":" a "}   ', { type: 'delta', text: ' a ' }],
    ['event: message\ndata: {"type":"done"}', { type: 'done' }],
    [': keep-alive\ndata: {"type":"done"}\r', { type: 'done' }],
    // the first data line counts
    ['data: {"type":"router","specialist":"pharma"}\ndata: {"type":"done"}', { type: 'router', specialist: 'pharma' }],
    [': keep-alive', null],
    ['event: message', null],
    ['data:', null],
    ['data:    ', null],
    ['data: {"type":', null],
    ['data: [DONE]', null],
    ['data: 5', null],
    ['data: null', null],
    ['data: ["delta"]', null],
    [' data: {"type":"done"}', null]
  ])('%j → %j', (frame, event) => {
    expect(parseFrame(frame)).toEqual(event);
  });
});

describe('splitting', () => {
  const STREAM =
    'data: {"type":"router","specialist":"general"}\n\n' +
    'data: {"type":"delta","text":"Hello"}\r\n\r\n' +
    ': comment only\n\n' +
    'data: {"type":"delta","text":"\\n\\nworld"}\n\r\n' +
    'data: not json\n\n' +
    'data: {"type":"done"}\r\n\n';
  const WANT: ChatEvent[] = [
    { type: 'router', specialist: 'general' },
    { type: 'delta', text: 'Hello' },
    { type: 'delta', text: '\n\nworld' },
    { type: 'done' }
  ];

  it.each([1, 2, 3, 5, 7, 13, 64, STREAM.length])('gives the same events when fed %i characters at a time', (size) => {
    const splitter = new FrameSplitter();
    const events: ChatEvent[] = [];
    for (let i = 0; i < STREAM.length; i += size) events.push(...splitter.push(STREAM.slice(i, i + size)));
    expect(events).toEqual(WANT);
    expect(splitter.tail).toBe('');
  });

  it('keeps the unfinished tail until its blank line arrives', () => {
    const splitter = new FrameSplitter();
    expect(splitter.push('data: {"type":"delta","text":"a"}\n')).toEqual([]);
    expect(splitter.tail).toBe('data: {"type":"delta","text":"a"}\n');
    expect(splitter.push('\r')).toEqual([]);
    expect(splitter.push('\ndata: {"type":"do')).toEqual([{ type: 'delta', text: 'a' }]);
    expect(splitter.tail).toBe('data: {"type":"do');
    expect(splitter.push('ne"}\n\n')).toEqual([{ type: 'done' }]);
  });
});

function bodyOf(chunks: (string | Uint8Array)[], fail?: Error): ReadableStream<Uint8Array> {
  const encoder = new TextEncoder();
  let i = 0;
  return new ReadableStream<Uint8Array>({
    pull(controller) {
      if (i < chunks.length) {
        const c = chunks[i++];
        controller.enqueue(typeof c === 'string' ? encoder.encode(c) : c);
      } else if (fail) controller.error(fail);
      else controller.close();
    }
  });
}

async function collect(body: ReadableStream<Uint8Array>): Promise<ChatEvent[]> {
  const events: ChatEvent[] = [];
  for await (const e of readChatEvents(body)) events.push(e);
  return events;
}

describe('reading a body', () => {
  it('decodes a character split between two reads', async () => {
    const bytes = new TextEncoder().encode('data: {"type":"delta","text":"Größe 🧬"}\n\n');
    const cut = bytes.indexOf(0xf0) + 2; // inside the four bytes of the emoji
    const events = await collect(bodyOf([bytes.slice(0, 5), bytes.slice(5, cut), bytes.slice(cut)]));
    expect(events).toEqual([{ type: 'delta', text: 'Größe 🧬' }]);
  });

  it('drops a last frame that never finished', async () => {
    const events = await collect(bodyOf(['data: {"type":"delta","text":"kept"}\n\n', 'data: {"type":"done"}']));
    expect(events).toEqual([{ type: 'delta', text: 'kept' }]);
  });

  it('hands over the events before a failure, then the failure', async () => {
    const seen: ChatEvent[] = [];
    const reading = (async () => {
      for await (const e of readChatEvents(bodyOf(['data: {"type":"delta","text":"part"}\n\ndata: {"ty'], new TypeError('network error')))) {
        seen.push(e);
      }
    })();
    await expect(reading).rejects.toThrow('network error');
    expect(seen).toEqual([{ type: 'delta', text: 'part' }]);
  });

  it('cancels the body when the reader stops early', async () => {
    let cancelled = false;
    const body = new ReadableStream<Uint8Array>({
      pull(controller) {
        controller.enqueue(new TextEncoder().encode('data: {"type":"delta","text":"x"}\n\n'));
      },
      cancel() {
        cancelled = true;
      }
    });
    for await (const e of readChatEvents(body)) {
      expect(e).toEqual({ type: 'delta', text: 'x' });
      break;
    }
    expect(cancelled).toBe(true);
  });
});

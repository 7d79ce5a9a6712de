import { describe, expect, it, vi } from 'vitest';
import { createClient } from '$lib/api/client';
import type { DemoPersona, DemoQuestion } from '$lib/api/types';
import { DemoReplay, type DemoAnswer } from './replay.svelte';

const frames = (...events: object[]) => events.map((e) => `data: ${JSON.stringify(e)}\n\n`).join('');

function streamed(text: string): Response {
  return new Response(text, { status: 200, headers: { 'Content-Type': 'text/event-stream' } });
}

/** A body that never ends until its request is aborted. */
function endless(signal: AbortSignal, first: string): Response {
  const encoder = new TextEncoder();
  const body = new ReadableStream<Uint8Array>({
    start(controller) {
      controller.enqueue(encoder.encode(first));
      signal.addEventListener('abort', () => controller.error(new DOMException('aborted', 'AbortError')));
    }
  });
  return new Response(body, { status: 200 });
}

const personas: DemoPersona[] = [
  { id: 'ref_female', label: 'Sample · female reference', sex: 'female' },
  { id: 'ref_male', label: 'Sample · male reference', sex: 'male' }
];
const apoe: DemoQuestion = { id: 'apoe', chip: "What's my APOE type?", rsids: ['rs429358', 'rs7412'], intent: 'high' };
const caffeine: DemoQuestion = { id: 'caffeine', chip: 'Am I a fast caffeine metabolizer?', rsids: ['rs762551'], intent: 'low' };

function replay(stream: (persona: string, id: string, signal: AbortSignal) => Response | Promise<Response>) {
  const calls: [string, string][] = [];
  const demo = new DemoReplay({
    personas: async () => personas,
    questions: async () => [caffeine, apoe],
    // Through the real client, so that a refusal reaches the replay as the client fails.
    stream: vi.fn(async (persona: string, id: string, signal: AbortSignal) => {
      calls.push([persona, id]);
      const address = { resolve: async () => '', current: () => '', reset: async () => '' };
      return createClient({ address, fetch: async () => stream(persona, id, signal), headers: () => ({}) }).demoStream(
        persona,
        id,
        signal
      );
    })
  });
  return { demo, calls };
}

describe('the demo replay', () => {
  it('loads the catalogue, picks the first persona and builds the answer from the replay', async () => {
    const citation = { n: 1, kind: 'snpedia', id: 'rs429358', title: 'rs429358', url: 'https://www.snpedia.com/index.php/Rs429358', excerpt: '' };
    const { demo, calls } = replay(() =>
      streamed(frames({ type: 'delta', text: 'Your ' }, { type: 'delta', text: 'APOE [1]' }, { type: 'citations', list: [citation] }, { type: 'done', intent: 'high' }))
    );
    await demo.load();
    expect(demo.persona).toBe('ref_female');
    expect(demo.questions.map((q) => q.id)).toEqual(['caffeine', 'apoe']);
    demo.choose('ref_male');
    await demo.ask(apoe);
    expect(calls).toEqual([['ref_male', 'apoe']]);
    expect(demo.entries.map((e) => [e.role, e.text])).toEqual([
      ['user', "What's my APOE type?"],
      ['assistant', 'Your APOE [1]']
    ]);
    const answer = demo.entries[1] as DemoAnswer;
    expect(answer.citations).toEqual([citation]);
    expect(answer.intent).toBe('high');
    expect(demo.busy).toBe(false);
  });

  it.each([
    [404, JSON.stringify({ detail: "Demo cache not found. Build it with 'make demo-cache'." }), "Demo cache not found. Build it with 'make demo-cache'."],
    [500, JSON.stringify({ detail: 'Cache read error.' }), 'Cache read error.'],
    [502, 'Bad Gateway', 'The request failed (the service answered HTTP 502).']
  ])('shows a refused replay (%i) in the answer', async (status, body, shown) => {
    const { demo } = replay(() => new Response(body, { status }));
    await demo.load();
    await demo.ask(caffeine);
    expect(demo.entries[1].text).toBe(`\n\n[error] ${shown}`);
    expect(demo.busy).toBe(false);
  });

  it('says so when the catalogue cannot be loaded', async () => {
    const demo = new DemoReplay({
      personas: async () => {
        throw new Error('503 Service Unavailable: down');
      },
      questions: async () => [],
      stream: async () => streamed('')
    });
    await demo.load();
    expect(demo.loadError).toBe('503 Service Unavailable: down');
    expect(demo.persona).toBe('');
  });

  it('a new question or another persona stops the answer still streaming', async () => {
    const signals: AbortSignal[] = [];
    const { demo } = replay((_p, id, signal) => {
      signals.push(signal);
      return id === 'apoe' ? endless(signal, frames({ type: 'delta', text: 'Half' })) : streamed(frames({ type: 'done' }));
    });
    await demo.load();
    const first = demo.ask(apoe);
    await vi.waitFor(() => expect(demo.entries[1]?.text).toBe('Half'));
    await demo.ask(caffeine);
    await first;
    expect(signals[0].aborted).toBe(true);
    expect(demo.entries.map((e) => e.text)).toEqual(["What's my APOE type?", 'Half', 'Am I a fast caffeine metabolizer?', '']);
    expect((demo.entries[3] as DemoAnswer).intent).toBe('low');
    expect(demo.busy).toBe(false);

    const third = demo.ask(apoe);
    await vi.waitFor(() => expect(demo.busy).toBe(true));
    demo.choose('ref_male');
    await third;
    expect(signals[2].aborted).toBe(true);
    expect(demo.entries).toEqual([]);
  });
});

import { describe, expect, it, vi } from 'vitest';
import { createClient } from '$lib/api/client';
import type { BackendAddress } from '$lib/api/backend';
import type { ChatRequest } from '$lib/api/types';
import { Conversation, applyEvent, citationList, specialistLabel, type ChatEntry } from './conversation.svelte';

const frames = (...events: object[]) => events.map((e) => `data: ${JSON.stringify(e)}\n\n`).join('');

/** A streamed 200 answer whose body yields the given pieces, then ends or fails. */
function streamed(pieces: string[], fail?: Error): Response {
  const encoder = new TextEncoder();
  let i = 0;
  const body = new ReadableStream<Uint8Array>({
    pull(controller) {
      if (i < pieces.length) controller.enqueue(encoder.encode(pieces[i++]));
      else if (fail) controller.error(fail);
      else controller.close();
    }
  });
  return new Response(body, { status: 200, headers: { 'Content-Type': 'text/event-stream' } });
}

const address: BackendAddress = {
  resolve: async () => 'http://127.0.0.1:5000',
  current: () => 'http://127.0.0.1:5000',
  reset: async () => 'http://127.0.0.1:5000'
};

function conversation(answer: (body: ChatRequest) => Response | Promise<Response>) {
  const sent: ChatRequest[] = [];
  // Through the real client, so that a refusal reaches the conversation as the client fails.
  const post = vi.fn(async (body: ChatRequest, signal?: AbortSignal) => {
    sent.push(JSON.parse(JSON.stringify(body)) as ChatRequest);
    return createClient({ address, fetch: async () => answer(body), headers: () => ({}) }).chat(body, signal);
  });
  return { chat: new Conversation({ post }), sent, post };
}

const blank = (): ChatEntry => ({ role: 'assistant', text: '', specialist: null, citations: [], tools: [], charts: [] });

describe('events on the assistant entry', () => {
  it('builds the answer from a whole stream', () => {
    const e = blank();
    const events = [
      { type: 'router', specialist: 'brain_health' },
      { type: 'delta', text: 'Your APOE ' },
      { type: 'tool_start', name: 'get_user_variants', args: { gene: 'APOE' } },
      { type: 'usage', input_tokens: 10, output_tokens: 3 },
      { type: 'tool_end', name: 'get_user_variants', summary: '2 variants' },
      { type: 'viz', chart_type: 'gauge', title: 'risk', items: [{ label: 'APOE', value: 30 }, 'junk'] },
      { type: 'tool_end', name: 'render_visualization', summary: 'ok' },
      { type: 'delta', text: 'genotype is e3/e3 [1].' },
      { type: 'citations', list: [{ n: 1, kind: 'snpedia', id: 'rs429358', title: 'rs429358', url: 'https://www.snpedia.com/index.php/Rs429358', excerpt: 'ε4' }] },
      { type: 'done' },
      { type: 'something_new', text: 'ignored' }
    ];
    for (const ev of events) applyEvent(e, ev);
    expect(e.text).toBe('Your APOE genotype is e3/e3 [1].');
    expect(e.specialist).toBe('brain_health');
    expect(e.tools).toEqual([
      { name: 'get_user_variants', phase: 'start' },
      { name: 'get_user_variants', phase: 'end', summary: '2 variants' },
      { name: 'render_visualization', phase: 'end', summary: 'ok' }
    ]);
    expect(e.charts).toEqual([{ chart_type: 'gauge', title: 'risk', items: [{ label: 'APOE', value: 30 }] }]);
    expect(e.citations.map((c) => c.n)).toEqual([1]);
  });

  it.each([
    [{ type: 'error', message: 'provider down' }, 'so far\n\n[error] provider down'],
    [{ type: 'delta' }, 'so far'],
    [{ type: 'delta', text: 5 }, 'so far5'],
    [{ type: 'usage', input_tokens: 1 }, 'so far'],
    [{ type: 'done' }, 'so far']
  ])('%j leaves the text %j', (event, text) => {
    const e = { ...blank(), text: 'so far' };
    applyEvent(e, event);
    expect(e.text).toBe(text);
  });

  it('a chart without a type is a bar chart; one without items has none', () => {
    const e = blank();
    applyEvent(e, { type: 'viz' });
    expect(e.charts).toEqual([{ chart_type: 'bar', title: '', items: [] }]);
  });

  it('citation entries keep their fields; entries without a whole number are left out', () => {
    expect(
      citationList([
        { n: 2, kind: 'pubmed', id: '123', title: 'A study', url: 'https://pubmed.ncbi.nlm.nih.gov/123/' },
        { n: 'x', kind: 'pubmed' },
        null,
        { n: '3', kind: 'clinvar', id: 'rs1', title: 't', url: 'u', excerpt: 'e' }
      ])
    ).toEqual([
      { n: 2, kind: 'pubmed', id: '123', title: 'A study', url: 'https://pubmed.ncbi.nlm.nih.gov/123/', excerpt: null },
      { n: 3, kind: 'clinvar', id: 'rs1', title: 't', url: 'u', excerpt: 'e' }
    ]);
    expect(citationList({ n: 1 })).toEqual([]);
  });

  it.each([
    ['brain_health', 'brain health'],
    ['general', 'general'],
    ['a_b_c', 'a b_c']
  ])('specialist %s is labelled %s', (key, label) => {
    expect(specialistLabel(key)).toBe(label);
  });
});

describe('sending questions', () => {
  it('sends the trimmed question with an empty history and no specialist, twice in a row', async () => {
    const { chat, sent } = conversation(() => streamed([frames({ type: 'delta', text: 'ok' }, { type: 'done' })]));
    chat.input = '  What is my CYP2C19 status?  \n';
    await chat.send();
    await chat.send('And CYP2D6?');
    expect(sent).toEqual([
      { message: 'What is my CYP2C19 status?', history: [], specialist: null },
      { message: 'And CYP2D6?', history: [], specialist: null }
    ]);
    expect(chat.entries.map((e) => [e.role, e.text])).toEqual([
      ['user', 'What is my CYP2C19 status?'],
      ['assistant', 'ok'],
      ['user', 'And CYP2D6?'],
      ['assistant', 'ok']
    ]);
    expect(chat.input).toBe('');
    expect(chat.busy).toBe(false);
  });

  it('one question at a time; a blank one is not sent', async () => {
    let release!: () => void;
    const { chat, post } = conversation(
      () => new Promise<Response>((resolve) => (release = () => resolve(streamed([frames({ type: 'done' })]))))
    );
    await chat.send('   ');
    expect(post).not.toHaveBeenCalled();
    const first = chat.send('first');
    await vi.waitFor(() => expect(post).toHaveBeenCalledTimes(1));
    expect(chat.busy).toBe(true);
    expect(chat.streaming).toBe(chat.entries[1]);
    chat.input = 'second';
    await chat.send();
    expect(post).toHaveBeenCalledTimes(1);
    expect(chat.input).toBe('second'); // the refused question stays in the input
    release();
    await first;
    expect(chat.busy).toBe(false);
    expect(chat.streaming).toBeNull();
  });

  it.each([
    ['a refusing status', () => new Response('{"detail":"locked"}', { status: 423 }), '\n\n[error] locked'],
    ['a bare refusing status', () => new Response('Bad Gateway', { status: 502 }), '\n\n[error] The request failed (the service answered HTTP 502).'],
    ['an error event', () => streamed([frames({ type: 'delta', text: 'Part' }, { type: 'error', message: 'model gone' })]), 'Part\n\n[error] model gone'],
    ['a cut stream', () => streamed([frames({ type: 'delta', text: 'Part' }), 'data: {"type":"del'], new TypeError('network error')), 'Part\n\n[client error] network error'],
    ['an end without done', () => streamed([frames({ type: 'delta', text: 'Part' })]), 'Part'],
    ['a 200 without a body', () => new Response(null, { status: 200 }), '\n\n[error] The assistant sent no answer.']
  ])('%s: the answer shows %j, busy is cleared, the question stays', async (_, answer, text) => {
    const { chat } = conversation(answer);
    await chat.send('q');
    expect(chat.entries.map((e) => e.text)).toEqual(['q', text]);
    expect(chat.busy).toBe(false);
  });

  it('a request that cannot be sent shows a client error', async () => {
    const { chat } = conversation(() => {
      throw new TypeError('Failed to fetch');
    });
    await chat.send('q');
    expect(chat.entries[1].text).toBe('\n\n[client error] The KESTO service did not answer.');
    expect(chat.busy).toBe(false);
  });

  it('leaving the screen stops reading the answer and cancels the request', async () => {
    let signal: AbortSignal | undefined;
    const chat = new Conversation({
      post: async (_body, s) => {
        signal = s;
        const body = new ReadableStream<Uint8Array>({
          start(controller) {
            controller.enqueue(new TextEncoder().encode(frames({ type: 'delta', text: 'Part' })));
            s.addEventListener('abort', () => controller.error(new DOMException('aborted', 'AbortError')));
          }
        });
        return new Response(body, { status: 200 });
      }
    });
    const sending = chat.send('q');
    await vi.waitFor(() => expect(chat.entries[1]?.text).toBe('Part'));
    chat.close();
    await sending;
    expect(signal?.aborted).toBe(true);
    expect(chat.busy).toBe(false);
    expect(chat.entries[1].text).toBe('Part'); // no client error for a stop the screen asked for
  });

  it('feeds the read-aloud hooks', async () => {
    const calls: string[] = [];
    const chat = new Conversation({
      post: async () => streamed([frames({ type: 'delta', text: 'a' }, { type: 'delta', text: 'b' }, { type: 'done' })]),
      beforeSend: () => calls.push('before'),
      onDelta: (t) => calls.push(`delta ${t}`),
      onDone: () => calls.push('done')
    });
    await chat.send('q');
    expect(calls).toEqual(['before', 'delta a', 'delta b', 'done']);
  });
});

describe('voice transcripts and typing', () => {
  it('a partial transcript fills the input and the line below it; the final one fills the input', () => {
    const { chat } = conversation(() => streamed([]));
    chat.voiceStarted();
    chat.partialTranscript('What is my', 'APOE gen');
    expect([chat.input, chat.partial]).toEqual(['What is my', 'APOE gen']);
    expect(chat.finalTranscript('What is my APOE genotype?')).toBe(true);
    expect([chat.input, chat.partial]).toEqual(['What is my APOE genotype?', '']);
  });

  it('an edit made while speaking is not overwritten', () => {
    const { chat } = conversation(() => streamed([]));
    chat.voiceStarted();
    chat.partialTranscript('What is my', 'APOE');
    chat.input = 'What is my BDNF';
    chat.typed();
    expect(chat.editedAfterVoice).toBe(true);
    expect(chat.partial).toBe('');
    chat.partialTranscript('What is my APOE', 'genotype');
    expect([chat.input, chat.partial]).toEqual(['What is my BDNF', '']);
    expect(chat.finalTranscript('What is my APOE genotype?')).toBe(false);
    expect(chat.input).toBe('What is my BDNF');
    // a new round of voice input may fill it again
    chat.voiceStarted();
    expect(chat.finalTranscript('Tell me about COMT')).toBe(true);
    expect(chat.input).toBe('Tell me about COMT');
  });

  it('an empty final transcript leaves the input alone', () => {
    const { chat } = conversation(() => streamed([]));
    chat.input = 'typed before';
    expect(chat.finalTranscript('  ')).toBe(false);
    expect(chat.input).toBe('typed before');
  });
});

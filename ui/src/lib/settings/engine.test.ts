import { describe, expect, it, vi } from 'vitest';
import { createClient } from '../api/client';
import { EngineStatus, applyPullEvent, type EngineDeps, type PullProgress } from './engine.svelte';

const START: PullProgress = { percent: 0, statusText: 'starting…', error: '' };

describe('one download event', () => {
  it.each([
    [{ status: 'pulling manifest' }, { percent: 0, statusText: 'pulling manifest', error: '' }],
    [{ status: 'pulling 2bada8a7', total: 4000, completed: 1000 }, { percent: 25, statusText: 'pulling 2bada8a7', error: '' }],
    [{ status: 'pulling 2bada8a7', total: 3, completed: 2 }, { percent: 67, statusText: 'pulling 2bada8a7', error: '' }],
    // no positive total: the percentage stays as it was
    [{ status: 'pulling 2bada8a7', total: 0, completed: 0 }, { percent: 0, statusText: 'pulling 2bada8a7', error: '' }],
    [{ total: '4000', completed: '1000' }, START],
    [{ total: 4000 }, START],
    [{ status: 'success' }, { percent: 100, statusText: 'success', error: '' }],
    [{ status: 'done' }, { percent: 100, statusText: 'done', error: '' }],
    // an error only sets the error text: the rest of that object is not read
    [{ status: 'error', error: 'pull model manifest: file does not exist' }, { ...START, error: 'pull model manifest: file does not exist' }],
    [{ error: 'disk full', total: 10, completed: 10 }, { ...START, error: 'disk full' }],
    [{}, START]
  ])('%j', (event, want) => {
    expect(applyPullEvent(START, event)).toEqual(want);
  });
});

function sse(events: unknown[], tail = ''): string {
  return events.map((e) => `data: ${JSON.stringify(e)}\n\n`).join('') + tail;
}

/** A body fed in pieces, so that frames arrive split. */
function body(text: string, size = 7, fail?: Error): ReadableStream<Uint8Array> {
  const bytes = new TextEncoder().encode(text);
  let at = 0;
  return new ReadableStream({
    pull(controller) {
      if (at < bytes.length) {
        controller.enqueue(bytes.slice(at, at + size));
        at += size;
      } else if (fail) controller.error(fail);
      else controller.close();
    }
  });
}

const address = {
  resolve: async () => 'http://127.0.0.1:5000',
  current: () => 'http://127.0.0.1:5000',
  reset: async () => 'http://127.0.0.1:5000'
};

/** The client's calls, over answers the test scripts (a number: a refusal with that status). */
function deps(statuses: unknown[], pull: () => Promise<Response>): EngineDeps & { status: ReturnType<typeof vi.fn> } {
  const answers = [...statuses];
  const client = (fetch: () => Promise<Response>) => createClient({ address, fetch, headers: () => ({}) });
  return {
    status: vi.fn(() =>
      client(async () => {
        const next = answers.shift();
        if (next instanceof Error) throw next;
        if (typeof next === 'number') return new Response('{"detail":"x"}', { status: next });
        return Response.json(next);
      }).localAiStatus()
    ),
    pull: () => client(pull).pullModel()
  };
}

describe('the engine panel', () => {
  it.each([
    [{ serving: true, model_ready: true, model: 'llama3:8b' }, 'ready', 'llama3:8b'],
    [{ serving: true, model_ready: false, model: 'qwen2.5:7b' }, 'missing', 'qwen2.5:7b'],
    [{ serving: false, model_ready: false }, 'starting', 'qwen2.5:7b'],
    [{ serving: 'yes', model_ready: 1 }, 'starting', 'qwen2.5:7b'],
    [500, 'starting', 'qwen2.5:7b'],
    [new TypeError('Failed to fetch'), 'starting', 'qwen2.5:7b']
  ])('status %j → %s', async (answer, view, model) => {
    const engine = new EngineStatus(deps([answer], async () => new Response('')));
    expect(engine.view).toBe('checking');
    await engine.check();
    expect(engine.view).toBe(view);
    expect(engine.model).toBe(model);
  });

  it('shows the progress as the stream comes, then checks again and is ready', async () => {
    let feed!: ReadableStreamDefaultController<Uint8Array>;
    const stream = new ReadableStream<Uint8Array>({ start: (c) => void (feed = c) });
    const send = (event: unknown) => feed.enqueue(new TextEncoder().encode(sse([event])));
    let engine!: EngineStatus;
    const d = deps(
      [
        { serving: true, model_ready: false, model: 'qwen2.5:7b' },
        { serving: true, model_ready: true, model: 'qwen2.5:7b' }
      ],
      async () => {
        expect([engine.view, engine.percent, engine.statusText]).toEqual(['downloading', 0, 'starting…']);
        return new Response(stream, { headers: { 'Content-Type': 'text/event-stream' } });
      }
    );
    engine = new EngineStatus(d);
    await engine.check();
    engine.error = 'left over from before';
    const downloading = engine.download();
    expect(engine.error).toBe('');

    send({ status: 'pulling manifest' });
    await vi.waitFor(() => expect(engine.statusText).toBe('pulling manifest'));
    send({ status: 'pulling 2bada8a7', digest: 'sha256:2bada8a7', total: 1000, completed: 415 });
    await vi.waitFor(() => expect(engine.percent).toBe(42));
    expect(engine.view).toBe('downloading');
    send({ status: 'verifying sha256 digest' });
    await vi.waitFor(() => expect(engine.statusText).toBe('verifying sha256 digest'));
    expect(engine.percent).toBe(42);
    send({ status: 'success' });
    await vi.waitFor(() => expect(engine.percent).toBe(100));
    send({ status: 'done' });
    feed.close();
    await downloading;
    expect([engine.view, engine.downloading, engine.error]).toEqual(['ready', false, '']);
    expect(d.status).toHaveBeenCalledTimes(2);
  });

  it.each([
    [
      'a refused pull',
      async () => new Response('{"detail":"Downloading a local model is not available in hosted mode"}', { status: 403 }),
      'Downloading a local model is not available in hosted mode'
    ],
    ['a pull refused with 500', async () => new Response('Internal Server Error', { status: 500 }), 'The request failed (the service answered HTTP 500).'],
    ['an answer without a body', async () => new Response(null, { status: 200 }), 'setup failed: the download sent no progress'],
    [
      "the server's error inside the stream",
      async () => new Response(body(sse([{ status: 'pulling manifest' }, { status: 'error', error: 'pull model manifest: file does not exist' }]))),
      'pull model manifest: file does not exist'
    ],
    ['no connection', async () => Promise.reject(new TypeError('Failed to fetch')), 'The KESTO service did not answer.'],
    ['a stream that breaks', async () => new Response(body(sse([{ status: 'pulling manifest' }]), 7, new TypeError('network error'))), 'network error'],
    ['a failure without a message', async () => new Response(body(sse([{ status: 'pulling manifest' }]), 7, new Error(''))), 'download failed']
  ])('%s: its error text, then a new status check', async (_name, pull, error) => {
    const d = deps(
      [
        { serving: true, model_ready: false },
        { serving: true, model_ready: false }
      ],
      pull
    );
    const engine = new EngineStatus(d);
    await engine.check();
    await engine.download();
    expect(engine.error).toBe(error);
    expect(engine.downloading).toBe(false);
    expect(engine.view).toBe('missing');
    expect(d.status).toHaveBeenCalledTimes(2);
  });

  it('skips frames that are not JSON and keeps a percentage through events without a total', async () => {
    const text =
      'data: {"status":"pulling a","total":200,"completed":50}\n\n' +
      'data: not json\n\n' +
      ': keep-alive\n\n' +
      'data: {"status":"pulling a","total":0,"completed":0}\n\n';
    const engine = new EngineStatus(deps([{ serving: true }], async () => new Response(body(text, 3))));
    let percentAtEnd = -1;
    const original = engine.check.bind(engine);
    engine.check = async () => {
      percentAtEnd = engine.percent;
      return original();
    };
    await engine.download();
    expect(percentAtEnd).toBe(25);
    expect(engine.statusText).toBe('pulling a');
  });

  it('a second press while a download runs starts nothing', async () => {
    let release!: () => void;
    const pull = vi.fn(() => new Promise<Response>((r) => (release = () => r(new Response(body(sse([{ status: 'done' }])))))));
    const engine = new EngineStatus(deps([{ serving: true }, { serving: true }], pull));
    const first = engine.download();
    await engine.download();
    release();
    await first;
    expect(pull).toHaveBeenCalledTimes(1);
  });
});

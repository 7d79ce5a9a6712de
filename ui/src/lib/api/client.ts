// The one request client. Every request waits for the backend address, carries the hosted bearer
// header when there is a session, and turns an answer outside 200–299 into an error whose message is
// "<status> <status text>: <body>".

import { backend, type BackendAddress } from './backend';
import { bearerHeader } from '../identity';
import type {
  ChatRequest,
  DemoPersona,
  DemoQuestion,
  GeneDetail,
  GeneListEntry,
  SettingsUpdate,
  Summary,
  TagDetail,
  TagListEntry,
  UploadResult,
  VariantDetail,
  VariantPage,
  VoiceCapabilities
} from './types';

export class ApiError extends Error {
  readonly status: number;
  constructor(status: number, statusText: string, body: string) {
    super(`${status} ${statusText}: ${body}`);
    this.name = 'ApiError';
    this.status = status;
  }
}

export interface VariantQuery {
  limit?: number;
  offset?: number;
  chrom?: string | null;
  gene?: string | null;
  annotatedOnly?: boolean;
}

/** The query text of GET /variants: limit and offset always, the filters only when given. */
export function variantsQuery(query: VariantQuery = {}): string {
  const params = new URLSearchParams();
  params.set('limit', String(query.limit ?? 200));
  params.set('offset', String(query.offset ?? 0));
  if (query.chrom) params.set('chrom', query.chrom);
  if (query.gene) params.set('gene', query.gene);
  if (query.annotatedOnly) params.set('annotated_only', 'true');
  return params.toString();
}

export interface ClientDeps {
  address: BackendAddress;
  fetch: typeof fetch;
  headers: () => Record<string, string>;
}

function jsonPost(body: unknown): RequestInit {
  return { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) };
}

export function createClient(deps: ClientDeps) {
  /** The raw answer: the base address resolved, the bearer header merged in. */
  async function send(path: string, init: RequestInit = {}): Promise<Response> {
    const base = await deps.address.resolve();
    const headers = new Headers(init.headers);
    for (const [name, value] of Object.entries(deps.headers())) headers.set(name, value);
    return deps.fetch(base + path, { ...init, headers });
  }

  async function request<T>(path: string, init: RequestInit = {}): Promise<T> {
    const response = await send(path, init);
    if (!response.ok) {
      throw new ApiError(response.status, response.statusText, await response.text());
    }
    return (await response.json()) as T;
  }

  return {
    request,
    health: () => request<{ ok: boolean; service: string }>('/health'),
    summary: () => request<Summary>('/summary'),
    variants: (query: VariantQuery = {}) => request<VariantPage>(`/variants?${variantsQuery(query)}`),
    // Encoded like the other path parameters: a decoded "/", "?" or "#" must not change the path.
    variant: (rsid: string) => request<VariantDetail>(`/variants/${encodeURIComponent(rsid)}`),
    genes: () => request<GeneListEntry[]>('/genes'),
    gene: (symbol: string) => request<GeneDetail>(`/genes/${encodeURIComponent(symbol)}`),
    loadReference: (sex: string) =>
      request<UploadResult>(`/upload/reference?sex=${sex}`, { method: 'POST' }),
    upload(file: File) {
      const form = new FormData();
      form.append('file', file);
      return request<UploadResult>('/upload/genome', { method: 'POST', body: form });
    },
    tags: () => request<TagListEntry[]>('/tags'),
    tag: (slug: string) => request<TagDetail>(`/tags/${encodeURIComponent(slug)}`),
    /**
     * Asks a chat question. The answer comes back as it is, status and all: the chat screen reads
     * its body as an event stream and words a refusal itself.
     */
    chat: (body: ChatRequest, signal?: AbortSignal) =>
      send('/chat', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', Accept: 'text/event-stream' },
        body: JSON.stringify(body),
        signal
      }),

    // The web demo: the sample personas and questions, and the replay of a cached answer (an event
    // stream like the chat's, returned raw for the demo screen to read).
    demoPersonas: () => request<DemoPersona[]>('/demo/personas'),
    demoQuestions: () => request<DemoQuestion[]>('/demo/questions'),
    demoStream: (persona: string, questionId: string, signal?: AbortSignal) =>
      send('/demo/stream', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', Accept: 'text/event-stream' },
        body: JSON.stringify({ persona, question_id: questionId }),
        signal
      }),

    // The settings screen reads these answers itself (a refusal's `detail` is shown as it is), so
    // they come back raw. A hosted backend wants the signed-in caller on each of them.
    settings: () => send('/settings'),
    saveSettings: (body: SettingsUpdate) => send('/settings', jsonPost(body)),
    localAiStatus: () => send('/local-ai/status'),
    /** The model download: an event stream of progress objects (see PullEvent). */
    pullModel: (signal?: AbortSignal) =>
      send('/local-ai/pull', { method: 'POST', headers: { Accept: 'text/event-stream' }, signal }),

    // The user's data on this computer.
    lock: () => send('/auth/lock', { method: 'POST' }),
    lockStatus: () => send('/auth/lock-status'),
    changePassphrase: (passphrase: string, newPassphrase: string) =>
      send('/auth/change-passphrase', jsonPost({ passphrase, new_passphrase: newPassphrase })),
    deleteAllData: (confirm: string) => send('/auth/delete-all-data', jsonPost({ confirm })),

    // Voice: the relays to the speech services. Answers come back raw (audio, or a status to word).
    voiceCapabilities: () => request<VoiceCapabilities>('/voice/capabilities'),
    transcribe(audio: Blob, filename: string) {
      const form = new FormData();
      form.append('audio', audio, filename);
      return send('/voice/transcribe', { method: 'POST', body: form });
    },
    ttsWarmup: () => send('/voice/tts_warmup', { method: 'POST' }),
    synthesize: (text: string, voice: string, signal?: AbortSignal) =>
      send('/voice/synthesize', { ...jsonPost({ text, voice }), signal })
  };
}

export type Client = ReturnType<typeof createClient>;

export const api: Client = createClient({
  address: backend,
  fetch: (...args) => fetch(...args),
  headers: () => bearerHeader()
});

/**
 * A request the screens send themselves (lock, unlock, enable encryption): base address, no bearer
 * header, the raw answer handed back.
 */
export async function direct(path: string, init: RequestInit = {}): Promise<Response> {
  const base = await backend.resolve();
  return fetch(base + path, init);
}

/** POST with a JSON body, as a direct request. */
export function directJson(path: string, body: unknown): Promise<Response> {
  return direct(path, jsonPost(body));
}

/** The `detail` of a refusal's JSON body text, or null when there is none or the text is not JSON. */
export function detailOfText(text: string): string | null {
  try {
    const body: unknown = JSON.parse(text);
    if (body && typeof body === 'object' && 'detail' in body) {
      const detail = (body as { detail: unknown }).detail;
      if (typeof detail === 'string' && detail !== '') return detail;
    }
  } catch {
    // not JSON
  }
  return null;
}

/** The `detail` of a refusal's JSON body, or null when there is none or the body is not JSON. */
export async function detailOf(response: Response): Promise<string | null> {
  try {
    return detailOfText(await response.text());
  } catch {
    return null;
  }
}

/** What a refused or failed upload tells the user: the service's own sentence where it gave one. */
export function uploadFailureMessage(status: number, body: string): string {
  const detail = detailOfText(body);
  if (detail) return detail;
  if (status === 0) return 'The file could not be sent: the KESTO service did not answer.';
  if (status === 413) return 'The file is too large to import.';
  return `The import failed (the service answered HTTP ${status}).`;
}

/** The message of whatever a failed request threw. */
export function messageOf(error: unknown): string {
  if (error instanceof Error) return error.message;
  return String(error);
}

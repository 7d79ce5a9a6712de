// The one request client and the only door to the backend: screens and stores call `api`, never
// `fetch` or `WebSocket` on the backend themselves. Every request waits for the backend address,
// carries the hosted bearer header when there is a session (the lock-state calls excepted), and
// every call fails the same way: an answer outside 200–299, or none at all, becomes an `ApiError`
// with the status (0 for none) and, as its message, the service's own sentence (the `detail` of its
// answer) or a plain sentence for a bare status. Screens show `messageOf(error)`, and decide what a
// failure means from `statusOf(error)` (404: not there), never from its text. The import has its
// own `UploadError`, with the same sentences.

import { backend, type BackendAddress } from './backend';
import { bearerHeader } from '../identity';
import type {
  ChatRequest,
  DemoPersona,
  DemoQuestion,
  GeneDetail,
  GeneListEntry,
  LocalAiStatus,
  LockStatus,
  SettingsAnswer,
  SettingsUpdate,
  Summary,
  TagDetail,
  TagListEntry,
  UploadResult,
  VariantClinVar,
  VariantDetail,
  VariantPage,
  VoiceCapabilities
} from './types';

export class ApiError extends Error {
  readonly status: number;
  constructor(status: number, message: string) {
    super(message);
    this.name = 'ApiError';
    this.status = status;
  }
}

export const NO_ANSWER_MESSAGE = 'The KESTO service did not answer.';

/**
 * What a failed request tells the user: the service's own sentence where its answer gave one, else
 * a plain sentence for the bare status (0: no answer at all).
 */
export function failureMessage(status: number, body: string, what = 'The request'): string {
  const detail = detailOfText(body);
  if (detail) return detail;
  if (status === 0) return NO_ANSWER_MESSAGE;
  return `${what} failed (the service answered HTTP ${status}).`;
}

/** The `ApiError` of an answer outside 200–299. */
export async function apiErrorOf(response: Response): Promise<ApiError> {
  const body = await response.text().catch(() => '');
  return new ApiError(response.status, failureMessage(response.status, body));
}

export interface VariantQuery {
  limit?: number;
  offset?: number;
  chrom?: string | null;
  gene?: string | null;
  annotatedOnly?: boolean;
  /** One marker by its name, in any case. */
  rsid?: string | null;
  /** "magnitude": only markers with a cached SNPedia magnitude, largest first. */
  sort?: 'position' | 'magnitude';
}

/** The query text of GET /variants: limit and offset always, the filters only when given. */
export function variantsQuery(query: VariantQuery = {}): string {
  const params = new URLSearchParams();
  params.set('limit', String(query.limit ?? 200));
  params.set('offset', String(query.offset ?? 0));
  if (query.chrom) params.set('chrom', query.chrom);
  if (query.gene) params.set('gene', query.gene);
  if (query.annotatedOnly) params.set('annotated_only', 'true');
  if (query.rsid) params.set('rsid', query.rsid);
  if (query.sort && query.sort !== 'position') params.set('sort', query.sort);
  return params.toString();
}

/** The HTTP status of a failed request, or 0 when the request never got an answer. */
export function statusOf(error: unknown): number {
  return error instanceof ApiError ? error.status : 0;
}

/** How an upload ended without an answer of 200–299. */
export type UploadFailureKind = 'refused' | 'network' | 'timeout' | 'aborted';

/**
 * A failed upload. `message` is what the user is told; `status` is the backend's answer (0 when there
 * was none); `kind` says whether it was refused, lost, timed out or called off by the caller.
 */
export class UploadError extends Error {
  readonly status: number;
  readonly kind: UploadFailureKind;
  constructor(kind: UploadFailureKind, status: number, message: string) {
    super(message);
    this.name = 'UploadError';
    this.kind = kind;
    this.status = status;
  }
}

export const UPLOAD_TIMEOUT_MESSAGE = 'The file could not be sent: the KESTO service did not answer in time.';
export const UPLOAD_ABORTED_MESSAGE = 'The import was cancelled.';
/** A whole import (transfer, parse, store) of even a large file ends well within this. */
export const UPLOAD_TIMEOUT_MS = 15 * 60_000;

export interface UploadOptions {
  /** Bytes of the request body sent so far, of the total (only when the total is known). */
  onProgress?: (sent: number, total: number) => void;
  /** The whole body is sent; the backend is reading the file now. */
  onSent?: () => void;
  /** Aborting it ends the upload with an `UploadError` of kind "aborted". */
  signal?: AbortSignal;
  /** Milliseconds for the whole exchange; `UPLOAD_TIMEOUT_MS` by default. */
  timeoutMs?: number;
}

/** The part of XMLHttpRequest the upload uses (a stand-in in the unit tests). */
export type UploadRequest = Pick<
  XMLHttpRequest,
  'open' | 'setRequestHeader' | 'send' | 'abort' | 'status' | 'responseText' | 'timeout'
> & {
  upload: { onprogress: ((e: ProgressEvent) => void) | null; onload: (() => void) | null };
  onload: (() => void) | null;
  onerror: (() => void) | null;
  ontimeout: (() => void) | null;
  onabort: (() => void) | null;
};

/** The voice socket's address for a backend base address (a relative base: the page's own host). */
export function voiceSocketUrl(base: string, page: { protocol: string; host: string }): string {
  if (!/^https?:/i.test(base)) return `${page.protocol === 'https:' ? 'wss' : 'ws'}://${page.host}/voice-ws`;
  return `${base.replace(/^http/i, 'ws').replace(/\/+$/, '')}/voice/stream`;
}

export interface ClientDeps {
  address: BackendAddress;
  fetch: typeof fetch;
  headers: () => Record<string, string>;
  /** Makes the request object of an upload (fetch cannot report the progress of a request body). */
  uploadRequest?: () => UploadRequest;
  /** Opens a WebSocket (a stand-in in the unit tests). */
  socket?: (url: string) => WebSocket;
}

/** What the lock operations answer when they are done. */
export interface DoneAnswer {
  status: string;
}

function jsonPost(body: unknown): RequestInit {
  return { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) };
}

export function createClient(deps: ClientDeps) {
  /**
   * The answer of 200–299: the base address resolved, the bearer header merged in unless `bearer` is
   * false. Any other answer, or none, rejects with an `ApiError`; a call stopped through its signal
   * rejects as the fetch did.
   */
  async function send(path: string, init: RequestInit = {}, bearer = true): Promise<Response> {
    const base = await deps.address.resolve();
    const headers = new Headers(init.headers);
    if (bearer) for (const [name, value] of Object.entries(deps.headers())) headers.set(name, value);
    let response: Response;
    try {
      response = await deps.fetch(base + path, { ...init, headers });
    } catch (e) {
      if (init.signal?.aborted) throw e;
      throw new ApiError(0, NO_ANSWER_MESSAGE);
    }
    if (!response.ok) throw await apiErrorOf(response);
    return response;
  }

  /**
   * POST /upload/genome with the file as the form field "file". Resolves with the import's answer;
   * rejects with an `UploadError` whatever the way it failed (refused, connection lost, timed out,
   * aborted), so a caller always leaves its busy state.
   */
  async function uploadGenome(file: File, options: UploadOptions = {}): Promise<UploadResult> {
    const { signal } = options;
    const aborted = () => new UploadError('aborted', 0, UPLOAD_ABORTED_MESSAGE);
    if (signal?.aborted) throw aborted();
    const base = await deps.address.resolve();
    if (signal?.aborted) throw aborted();
    const xhr = deps.uploadRequest ? deps.uploadRequest() : (new XMLHttpRequest() as unknown as UploadRequest);
    return new Promise<UploadResult>((resolve, reject) => {
      const onAbort = () => xhr.abort();
      const settle = (done: () => void) => {
        signal?.removeEventListener('abort', onAbort);
        done();
      };
      xhr.open('POST', `${base}/upload/genome`);
      for (const [name, value] of Object.entries(deps.headers())) xhr.setRequestHeader(name, value);
      xhr.timeout = options.timeoutMs ?? UPLOAD_TIMEOUT_MS;
      xhr.upload.onprogress = (e) => {
        if (e.lengthComputable) options.onProgress?.(e.loaded, e.total);
      };
      xhr.upload.onload = () => options.onSent?.();
      xhr.onload = () =>
        settle(() => {
          if (xhr.status >= 200 && xhr.status < 300) {
            try {
              resolve(JSON.parse(xhr.responseText) as UploadResult);
            } catch {
              reject(new UploadError('refused', xhr.status, 'Invalid response'));
            }
          } else {
            reject(new UploadError('refused', xhr.status, uploadFailureMessage(xhr.status, xhr.responseText)));
          }
        });
      xhr.onerror = () => settle(() => reject(new UploadError('network', 0, uploadFailureMessage(0, ''))));
      xhr.ontimeout = () => settle(() => reject(new UploadError('timeout', 0, UPLOAD_TIMEOUT_MESSAGE)));
      xhr.onabort = () => settle(() => reject(aborted()));
      signal?.addEventListener('abort', onAbort, { once: true });
      const form = new FormData();
      form.append('file', file);
      xhr.send(form);
    });
  }

  /** The JSON answer of 200–299; anything else rejects with an `ApiError` (see `send`). */
  async function request<T>(path: string, init: RequestInit = {}, bearer = true): Promise<T> {
    const response = await send(path, init, bearer);
    try {
      return (await response.json()) as T;
    } catch {
      throw new ApiError(response.status, 'The KESTO service sent an answer that could not be read.');
    }
  }

  return {
    summary: () => request<Summary>('/summary'),
    variants: (query: VariantQuery = {}) => request<VariantPage>(`/variants?${variantsQuery(query)}`),
    // Encoded like the other path parameters: a decoded "/", "?" or "#" must not change the path.
    variant: (rsid: string) => request<VariantDetail>(`/variants/${encodeURIComponent(rsid)}`),
    variantClinVar: (rsid: string) => request<VariantClinVar>(`/variants/${encodeURIComponent(rsid)}/clinvar`),
    genes: () => request<GeneListEntry[]>('/genes'),
    gene: (symbol: string) => request<GeneDetail>(`/genes/${encodeURIComponent(symbol)}`),
    loadReference: (sex: string) =>
      request<UploadResult>(`/upload/reference?sex=${sex}`, { method: 'POST' }),
    uploadGenome,
    tags: () => request<TagListEntry[]>('/tags'),
    tag: (slug: string) => request<TagDetail>(`/tags/${encodeURIComponent(slug)}`),
    /** Asks a chat question. The answer's body is the event stream the chat screen reads. */
    chat: (body: ChatRequest, signal?: AbortSignal) =>
      send('/chat', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', Accept: 'text/event-stream' },
        body: JSON.stringify(body),
        signal
      }),

    // The web demo: the sample personas and questions, and the replay of a cached answer (an event
    // stream like the chat's, whose body the demo screen reads).
    demoPersonas: () => request<DemoPersona[]>('/demo/personas'),
    demoQuestions: () => request<DemoQuestion[]>('/demo/questions'),
    demoStream: (persona: string, questionId: string, signal?: AbortSignal) =>
      send('/demo/stream', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', Accept: 'text/event-stream' },
        body: JSON.stringify({ persona, question_id: questionId }),
        signal
      }),

    // A hosted backend wants the signed-in caller on each of these.
    settings: () => request<SettingsAnswer>('/settings'),
    saveSettings: (body: SettingsUpdate) => request<SettingsAnswer>('/settings', jsonPost(body)),
    localAiStatus: () => request<LocalAiStatus>('/local-ai/status'),
    /** The model download: an event stream of progress objects (see PullEvent). */
    pullModel: (signal?: AbortSignal) =>
      send('/local-ai/pull', { method: 'POST', headers: { Accept: 'text/event-stream' }, signal }),

    // The lock state of the store. These go without the bearer header: the lock belongs to this
    // computer, not to a signed-in user.
    lockStatus: () => request<LockStatus>('/auth/lock-status', {}, false),
    unlock: (passphrase: string) => request<DoneAnswer>('/auth/unlock', jsonPost({ passphrase }), false),
    enableEncryption: (passphrase: string) =>
      request<DoneAnswer>('/auth/enable-encryption', jsonPost({ passphrase }), false),

    // The user's data on this computer.
    lock: () => request<DoneAnswer>('/auth/lock', { method: 'POST' }),
    changePassphrase: (passphrase: string, newPassphrase: string) =>
      request<DoneAnswer>('/auth/change-passphrase', jsonPost({ passphrase, new_passphrase: newPassphrase })),
    deleteAllData: (confirm: string) => request<DoneAnswer>('/auth/delete-all-data', jsonPost({ confirm })),

    // Voice: the relays to the speech services, and the voice socket.
    /** Opens the voice socket (once the address is known); the caller drives it. */
    async openVoiceSocket(): Promise<WebSocket> {
      const url = voiceSocketUrl(await deps.address.resolve(), location);
      return deps.socket ? deps.socket(url) : new WebSocket(url);
    },
    voiceCapabilities: () => request<VoiceCapabilities>('/voice/capabilities'),
    transcribe(audio: Blob, filename: string) {
      const form = new FormData();
      form.append('audio', audio, filename);
      return request<{ text: string }>('/voice/transcribe', { method: 'POST', body: form });
    },
    ttsWarmup: () => request<{ warmed: boolean }>('/voice/tts_warmup', { method: 'POST' }),
    /** The synthesised speech: the answer's body is WAV audio as the service produces it. */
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
 * The store's lock state as the backend reports it; null when it cannot be told (no answer, a
 * refusal, or a body that is not the expected object).
 */
export async function readLockStatus(client: Pick<Client, 'lockStatus'> = api): Promise<LockStatus | null> {
  try {
    const status: unknown = await client.lockStatus();
    return status && typeof status === 'object' ? (status as LockStatus) : null;
  } catch {
    return null;
  }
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

/** What a refused or failed upload tells the user: the service's own sentence where it gave one. */
export function uploadFailureMessage(status: number, body: string): string {
  const detail = detailOfText(body);
  if (detail) return detail;
  if (status === 0) return 'The file could not be sent: the KESTO service did not answer.';
  if (status === 413) return 'The file is too large to import.';
  return failureMessage(status, body, 'The import');
}

/** The message of whatever a failed request threw. */
export function messageOf(error: unknown): string {
  if (error instanceof Error) return error.message;
  return String(error);
}

// The conversation of the chat screen: the entries shown, the input, and the one question that may
// stream at a time. Each question is answered on its own: the request never carries the entries
// above it, and the router picks the specialist. Nothing is kept when the screen is left.

import { readChatEvents } from '$lib/api/chatStream';
import { ApiError, messageOf } from '$lib/api/client';
import type { ChartCard, ChatEvent, ChatRequest, Citation } from '$lib/api/types';
import { chartItems } from '$lib/charts/chatCharts';

export interface ToolEvent {
  name: string;
  phase: 'start' | 'end';
  summary?: string;
}

export interface ChatEntry {
  role: 'user' | 'assistant';
  text: string;
  specialist: string | null;
  citations: Citation[];
  tools: ToolEvent[];
  charts: ChartCard[];
}

function entry(role: ChatEntry['role'], text: string): ChatEntry {
  return { role, text, specialist: null, citations: [], tools: [], charts: [] };
}

const str = (v: unknown): string => (typeof v === 'string' ? v : v == null ? '' : String(v));

/** Citation entries of a "citations" event; malformed entries are left out. */
export function citationList(list: unknown): Citation[] {
  if (!Array.isArray(list)) return [];
  return list.flatMap((c): Citation[] => {
    if (c === null || typeof c !== 'object') return [];
    const n = Number((c as { n?: unknown }).n);
    if (!Number.isInteger(n)) return [];
    const { kind, id, title, url, excerpt } = c as Record<string, unknown>;
    return [{ n, kind: str(kind), id: str(id), title: str(title), url: str(url), excerpt: excerpt == null ? null : str(excerpt) }];
  });
}

/** Appends a failure to the answer on a line of its own. */
export function appendFailure(target: ChatEntry, prefix: '[error]' | '[client error]', message: string): void {
  target.text += `\n\n${prefix} ${message}`;
}

/** Applies one stream event to the assistant entry. Unknown events (usage among them) change nothing. */
export function applyEvent(target: ChatEntry, event: ChatEvent): void {
  switch (event.type) {
    case 'delta':
      target.text += str(event.text);
      break;
    case 'router':
      target.specialist = typeof event.specialist === 'string' ? event.specialist : null;
      break;
    case 'tool_start':
      target.tools.push({ name: str(event.name), phase: 'start' });
      break;
    case 'tool_end':
      target.tools.push({ name: str(event.name), phase: 'end', summary: str(event.summary) });
      break;
    case 'viz':
      target.charts.push({
        chart_type: typeof event.chart_type === 'string' ? event.chart_type : 'bar',
        title: str(event.title),
        items: chartItems(event.items)
      });
      break;
    case 'citations':
      target.citations = citationList(event.list);
      break;
    case 'error':
      appendFailure(target, '[error]', str(event.message));
      break;
  }
}

/** "brain_health" → "brain health": the specialist key with its first "_" as a blank. */
export function specialistLabel(key: string): string {
  return key.replace('_', ' ');
}

/** What the conversation needs from outside: the chat request, and the read-aloud hooks. */
export interface ConversationDeps {
  post(body: ChatRequest, signal: AbortSignal): Promise<Response>;
  /** Before a question goes out (reading aloud stops, the audio output resumes). */
  beforeSend?(): void;
  /** Each text fragment as it arrives (the read-aloud chunker). */
  onDelta?(text: string): void;
  /** The answer is complete (the read-aloud chunker flushes). */
  onDone?(): void;
}

export class Conversation {
  entries = $state<ChatEntry[]>([]);
  input = $state('');
  busy = $state(false);
  /** The voice transcript still being spoken. */
  partial = $state('');
  /** The user typed while a transcript was showing: later transcripts leave the input alone. */
  editedAfterVoice = $state(false);
  /** Counts changes to the entries, so the panel can follow the end of the conversation. */
  revision = $state(0);
  #deps: ConversationDeps;
  #controller: AbortController | null = null;

  constructor(deps: ConversationDeps) {
    this.#deps = deps;
  }

  /** The assistant entry currently streaming, if any. */
  get streaming(): ChatEntry | null {
    return this.busy ? (this.entries[this.entries.length - 1] ?? null) : null;
  }

  /** Sends the given text or the input. Does nothing when it is blank or a question is streaming. */
  async send(text?: string): Promise<void> {
    const message = (text ?? this.input).trim();
    if (message === '' || this.busy) return;
    this.input = '';
    this.busy = true;
    this.#deps.beforeSend?.();
    this.entries.push(entry('user', message), entry('assistant', ''));
    // The proxied entry, so that changes to it reach the screen.
    const answer = this.entries[this.entries.length - 1];
    this.revision++;
    const controller = (this.#controller = new AbortController());
    try {
      const response = await this.#deps.post({ message, history: [], specialist: null }, controller.signal);
      if (!response.body) {
        this.#apply(answer, { type: 'error', message: 'The assistant sent no answer.' });
        return;
      }
      for await (const event of readChatEvents(response.body)) this.#apply(answer, event);
    } catch (e) {
      if (controller.signal.aborted) return;
      // A refused question shows the service's sentence; a failure on this side is marked as such.
      if (e instanceof ApiError && e.status !== 0) {
        this.#apply(answer, { type: 'error', message: e.message });
        return;
      }
      appendFailure(answer, '[client error]', messageOf(e));
      this.revision++;
    } finally {
      if (this.#controller === controller) this.#controller = null;
      this.busy = false;
    }
  }

  /** The screen is going away: stop reading the answer, which lets the backend stop the model. */
  close(): void {
    this.#controller?.abort();
  }

  #apply(answer: ChatEntry, event: ChatEvent): void {
    applyEvent(answer, event);
    if (event.type === 'delta' && typeof event.text === 'string') this.#deps.onDelta?.(event.text);
    if (event.type === 'done') this.#deps.onDone?.();
    this.revision++;
  }

  // --- the input and voice transcripts ---------------------------------------------------------

  /** Voice input started: transcripts may fill the input again. */
  voiceStarted(): void {
    this.editedAfterVoice = false;
  }

  /** The user typed into the input. */
  typed(): void {
    if (this.partial !== '' || this.input !== '') {
      this.editedAfterVoice = true;
      this.partial = '';
    }
  }

  /** A transcript still being spoken: the settled words fill the input, the rest shows below it. */
  partialTranscript(committed: string, interim: string): void {
    if (this.editedAfterVoice) {
      this.partial = '';
      return;
    }
    this.input = committed;
    this.partial = interim;
  }

  /** A finished transcript fills the input (it is not sent: the user sends it). True when it did. */
  finalTranscript(text: string): boolean {
    this.partial = '';
    if (this.editedAfterVoice || text.trim() === '') return false;
    this.input = text;
    return true;
  }
}

// The sample-genome chat of the hosted demo page: the personas and question chips of the backend's
// catalogue, and a pre-computed answer replayed for the chosen pair as it would stream from the
// assistant. One answer streams at a time; a new question or leaving the page stops the one
// before. No model is asked and no genome of the visitor is involved.

import { readChatEvents } from '$lib/api/chatStream';
import { messageOf } from '$lib/api/client';
import type { DemoPersona, DemoQuestion } from '$lib/api/types';
import { applyEvent, type ChatEntry } from '$lib/chat/conversation.svelte';

/** An answer of the demo: a chat entry and the question's intent from its "done" event. */
export interface DemoAnswer extends ChatEntry {
  questionId: string;
  intent: string | null;
}

export interface DemoDeps {
  personas(): Promise<DemoPersona[]>;
  questions(): Promise<DemoQuestion[]>;
  stream(persona: string, questionId: string, signal: AbortSignal): Promise<Response>;
}

export class DemoReplay {
  personas = $state<DemoPersona[]>([]);
  questions = $state<DemoQuestion[]>([]);
  persona = $state('');
  /** The catalogue could not be loaded. */
  loadError = $state<string | null>(null);
  /** The question asked and its answer, newest last. */
  entries = $state<(ChatEntry | DemoAnswer)[]>([]);
  busy = $state(false);
  revision = $state(0);
  #deps: DemoDeps;
  #controller: AbortController | null = null;

  constructor(deps: DemoDeps) {
    this.#deps = deps;
  }

  async load(): Promise<void> {
    try {
      const [personas, questions] = await Promise.all([this.#deps.personas(), this.#deps.questions()]);
      this.personas = personas;
      this.questions = questions;
      if (!personas.some((p) => p.id === this.persona)) this.persona = personas[0]?.id ?? '';
      this.loadError = null;
    } catch (e) {
      this.loadError = messageOf(e);
    }
  }

  /** Chooses the sample genome; the conversation starts over. */
  choose(persona: string): void {
    if (persona === this.persona) return;
    this.close();
    this.persona = persona;
    this.entries = [];
    this.revision++;
  }

  /** Replays the answer to a chip for the chosen persona. */
  async ask(question: DemoQuestion): Promise<void> {
    if (this.persona === '') return;
    this.close();
    const controller = (this.#controller = new AbortController());
    this.busy = true;
    this.entries.push(
      { role: 'user', text: question.chip, specialist: null, citations: [], tools: [], charts: [] },
      { role: 'assistant', text: '', specialist: null, citations: [], tools: [], charts: [], questionId: question.id, intent: null }
    );
    // The proxied entry, so that changes to it reach the page.
    const answer = this.entries[this.entries.length - 1] as DemoAnswer;
    this.revision++;
    try {
      const response = await this.#deps.stream(this.persona, question.id, controller.signal);
      if (!response.body) {
        applyEvent(answer, { type: 'error', message: 'The demo sent no answer.' });
        return;
      }
      for await (const event of readChatEvents(response.body)) {
        applyEvent(answer, event);
        if (event.type === 'done') answer.intent = typeof event.intent === 'string' ? event.intent : 'low';
        this.revision++;
      }
    } catch (e) {
      if (controller.signal.aborted) return;
      applyEvent(answer, { type: 'error', message: messageOf(e) });
    } finally {
      if (this.#controller === controller) {
        this.#controller = null;
        this.busy = false;
      }
      this.revision++;
    }
  }

  /** Stops the answer that is streaming, if any (the backend stops replaying it). */
  close(): void {
    this.#controller?.abort();
    this.#controller = null;
    this.busy = false;
  }
}

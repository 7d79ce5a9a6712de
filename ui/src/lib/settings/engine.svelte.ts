// The local engine's status panel: whether the model server answers and holds the configured model,
// and the model download with its progress. After every download attempt the status is checked
// again, so the panel ends in "ready", or back at the download button with the failure below it.
// The download belongs to the page, not to the screen: the user may go on using the app while it
// runs and finds its progress on coming back.

import { readEvents } from '../api/chatStream';
import { api, messageOf } from '../api/client';
import type { LocalAiStatus, PullEvent } from '../api/types';
import { DEFAULT_LOCAL_MODEL } from './providers';

export interface EngineDeps {
  /** GET /local-ai/status (the client's `localAiStatus`). */
  status(): Promise<LocalAiStatus>;
  /** POST /local-ai/pull (the client's `pullModel`); its body is the event stream. */
  pull(): Promise<Response>;
}

export type EngineView = 'checking' | 'ready' | 'downloading' | 'missing' | 'starting';

export interface PullProgress {
  percent: number;
  statusText: string;
  error: string;
}

/**
 * One download event applied to the progress. An event with an `error` only sets the error text;
 * a percentage needs a positive `total`; "done" and "success" fill the bar.
 */
export function applyPullEvent(progress: PullProgress, event: PullEvent): PullProgress {
  if (event.error != null && event.error !== '') {
    return { ...progress, error: typeof event.error === 'string' ? event.error : JSON.stringify(event.error) };
  }
  const next = { ...progress };
  const { total, completed, status } = event;
  if (typeof total === 'number' && typeof completed === 'number' && Number.isFinite(total) && Number.isFinite(completed) && total > 0) {
    next.percent = Math.round((completed / total) * 100);
  }
  if (status != null) {
    next.statusText = typeof status === 'string' ? status : String(status);
    if (status === 'done' || status === 'success') next.percent = 100;
  }
  return next;
}

export class EngineStatus {
  checking = $state(true);
  serving = $state(false);
  modelReady = $state(false);
  model = $state(DEFAULT_LOCAL_MODEL);
  downloading = $state(false);
  percent = $state(0);
  statusText = $state('');
  error = $state('');

  readonly #deps: EngineDeps;

  constructor(deps: EngineDeps) {
    this.#deps = deps;
  }

  /** What the panel shows; the first match wins. */
  get view(): EngineView {
    if (this.checking) return 'checking';
    if (this.modelReady) return 'ready';
    if (this.downloading) return 'downloading';
    if (this.serving) return 'missing';
    return 'starting';
  }

  /** Asks whether the server answers and has the model. Any failure counts as not serving. */
  async check(): Promise<void> {
    this.checking = true;
    try {
      const status = await this.#deps.status();
      this.serving = status?.serving === true;
      this.modelReady = status?.model_ready === true;
      if (typeof status?.model === 'string' && status.model !== '') this.model = status.model;
    } catch {
      this.serving = false;
      this.modelReady = false;
    } finally {
      this.checking = false;
    }
  }

  /** Downloads the model, showing its progress; checks the status again at the end. */
  async download(): Promise<void> {
    if (this.downloading) return;
    this.downloading = true;
    this.error = '';
    this.percent = 0;
    this.statusText = 'starting…';
    try {
      const response = await this.#deps.pull();
      if (!response.body) throw new Error('setup failed: the download sent no progress');
      for await (const event of readEvents<PullEvent>(response.body)) {
        const next = applyPullEvent({ percent: this.percent, statusText: this.statusText, error: this.error }, event);
        this.percent = next.percent;
        this.statusText = next.statusText;
        this.error = next.error;
      }
    } catch (e) {
      this.error = messageOf(e) || 'download failed';
    } finally {
      this.downloading = false;
    }
    await this.check();
  }
}

/** The page's one engine panel state; it outlives the settings screen while a download runs. */
export const engine = new EngineStatus({ status: () => api.localAiStatus(), pull: () => api.pullModel() });

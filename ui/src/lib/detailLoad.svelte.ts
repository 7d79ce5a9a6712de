import { messageOf, statusOf } from '$lib/api/client';

export type LoadState = 'loading' | 'failed' | 'loaded';

/**
 * The one loading pattern of the screens: one answer from the backend, in three states.
 *
 * - `state` is "loading" until the answer (`detail`) or a failure (`error`, the message to show, and
 *   `status`, the backend's HTTP status or 0 when there was no answer) arrives.
 * - Each `run` replaces the previous one: an answer that arrives after a newer run was started is
 *   dropped, so fast navigation never shows a stale page.
 * - A screen keyed by its address (a gene, a tag) passes the key to `run`; a list screen makes a
 *   `DetailLoad<T, void>` and calls `run()`.
 *
 * Render from `state` only: derive counts and figures from `detail` inside the "loaded" branch, so
 * nothing shows a number before there is one.
 */
export class DetailLoad<T, K = string> {
  state = $state<LoadState>('loading');
  error = $state('');
  status = $state(0);
  // Answers are replaced whole, never changed in place: kept as they are, not made deeply reactive
  // (a list of 20,000 genes would otherwise become 20,000 proxies on first read).
  detail = $state.raw<T | null>(null);
  #latest = 0;
  #fetch: (key: K) => Promise<T>;

  constructor(fetch: (key: K) => Promise<T>) {
    this.#fetch = fetch;
  }

  /** True when the last run failed because the backend has no such thing (HTTP 404). */
  get notFound(): boolean {
    return this.state === 'failed' && this.status === 404;
  }

  async run(key: K): Promise<void> {
    const mine = ++this.#latest;
    this.state = 'loading';
    this.detail = null;
    this.error = '';
    this.status = 0;
    try {
      const answer = await this.#fetch(key);
      if (mine !== this.#latest) return;
      this.detail = answer;
      this.state = 'loaded';
    } catch (e) {
      if (mine !== this.#latest) return;
      this.error = messageOf(e);
      this.status = statusOf(e);
      this.state = 'failed';
    }
  }
}

import { messageOf } from '$lib/api/client';

export type LoadState = 'loading' | 'failed' | 'loaded';

/**
 * One detail screen's answer for the key in its address. Each `run` replaces the previous one: an
 * answer that arrives after a newer key was asked for is dropped, so fast navigation never shows a
 * stale page.
 */
export class DetailLoad<T> {
  state = $state<LoadState>('loading');
  error = $state('');
  detail = $state<T | null>(null);
  #latest = 0;
  #fetch: (key: string) => Promise<T>;

  constructor(fetch: (key: string) => Promise<T>) {
    this.#fetch = fetch;
  }

  async run(key: string): Promise<void> {
    const mine = ++this.#latest;
    this.state = 'loading';
    this.detail = null;
    try {
      const answer = await this.#fetch(key);
      if (mine !== this.#latest) return;
      this.detail = answer;
      this.state = 'loaded';
    } catch (e) {
      if (mine !== this.#latest) return;
      this.error = messageOf(e);
      this.state = 'failed';
    }
  }
}

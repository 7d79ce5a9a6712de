// The import's progress bar. The transfer drives it up to 20, a ticker creeps it on within the
// current phase's ceiling while the backend works, and nothing ever moves it backwards.

export type Phase = 'upload' | 'parse' | 'index' | 'done';

export const PHASE_RULES: Partial<Record<Phase, { rate: number; ceiling: number }>> = {
  upload: { rate: 2, ceiling: 18 },
  parse: { rate: 1, ceiling: 88 },
  index: { rate: 25, ceiling: 100 }
};

export const PHASE_LABELS: Record<Phase, string> = {
  upload: 'transferring',
  parse: 'parsing variants',
  index: 'indexing',
  done: 'ready'
};

export const TICK_MS = 50;

/** One tick: rate / 20 more, capped at the phase's ceiling; never lowers the value. */
export function tick(progress: number, phase: Phase | null): number {
  const rule = phase ? PHASE_RULES[phase] : undefined;
  if (!rule || progress >= rule.ceiling) return progress;
  return Math.min(rule.ceiling, progress + rule.rate / 20);
}

/** A transfer event: sent / total of the first 20 points, never below the current value. */
export function transferProgress(progress: number, sent: number, total: number): number {
  if (!(total > 0)) return progress;
  return Math.max(progress, (Math.min(sent, total) / total) * 20);
}

/** The request body has been sent: at least 20. */
export function sentProgress(progress: number): number {
  return Math.max(progress, 20);
}

// The import's progress as it is measured: the share of the file sent while it goes up, then the
// backend's own work (parsing and storing), which reports nothing until it answers and so is shown
// without a figure. Nothing is made up between the two, and the share never moves backwards.

export type Phase = 'upload' | 'parse' | 'done';

export const PHASE_LABELS: Record<Phase, string> = {
  upload: 'transferring',
  parse: 'parsing variants',
  done: 'ready'
};

/** A transfer event: the percentage of the body sent, never below the current value. */
export function transferProgress(progress: number, sent: number, total: number): number {
  if (!(total > 0)) return progress;
  return Math.max(progress, (Math.min(sent, total) / total) * 100);
}

/** Whether the phase has a measured figure to show (the backend's work has none). */
export function measured(phase: Phase): boolean {
  return phase !== 'parse';
}

import { describe, expect, it } from 'vitest';
import { PHASE_RULES, sentProgress, tick, transferProgress, type Phase } from './progress';

function run(progress: number, phase: Phase | null, ticks: number): number {
  for (let i = 0; i < ticks; i++) {
    const next = tick(progress, phase);
    expect(next).toBeGreaterThanOrEqual(progress);
    progress = next;
  }
  return progress;
}

describe('import progress', () => {
  it.each([
    ['upload', 18],
    ['parse', 88],
    ['index', 100]
  ] as const)('the ticker stops at the %s ceiling (%i)', (phase, ceiling) => {
    expect(PHASE_RULES[phase]?.ceiling).toBe(ceiling);
    expect(run(0, phase, 10_000)).toBe(ceiling);
  });

  it('adds rate / 20 per tick', () => {
    expect(tick(0, 'upload')).toBeCloseTo(0.1);
    expect(tick(20, 'parse')).toBeCloseTo(20.05);
    expect(tick(88, 'index')).toBeCloseTo(89.25);
  });

  it('leaves the value alone above the ceiling, in "done" and without a phase', () => {
    expect(tick(19.5, 'upload')).toBe(19.5);
    expect(tick(100, 'done')).toBe(100);
    expect(tick(42, null)).toBe(42);
  });

  it('never moves backwards on a transfer event', () => {
    let p = run(0, 'upload', 300); // ticker reached 18
    p = transferProgress(p, 10, 100); // would be 2
    expect(p).toBe(18);
    p = transferProgress(p, 95, 100);
    expect(p).toBe(19);
    p = sentProgress(p);
    expect(p).toBe(20);
    expect(sentProgress(55)).toBe(55);
    expect(transferProgress(5, 1, 0)).toBe(5);
  });
});

import { describe, expect, it } from 'vitest';
import { measured, transferProgress } from './progress';

describe('import progress', () => {
  it('is the share of the file sent, and never moves backwards', () => {
    let p = transferProgress(0, 25, 100);
    expect(p).toBe(25);
    p = transferProgress(p, 10, 100); // a late event of a smaller share
    expect(p).toBe(25);
    p = transferProgress(p, 150, 100); // more than the total counts as all of it
    expect(p).toBe(100);
    expect(transferProgress(5, 1, 0)).toBe(5); // no total: nothing to measure
  });

  it('shows no figure while the backend parses and stores', () => {
    expect(measured('upload')).toBe(true);
    expect(measured('parse')).toBe(false);
    expect(measured('done')).toBe(true);
  });
});

import { describe, expect, it } from 'vitest';
import { pieSector, polar, ringSlices } from './geometry';

describe('ring slices', () => {
  const items = [
    { key: 'a', n: 1 },
    { key: 'b', n: 0 },
    { key: 'c', n: 3 }
  ];

  it('start at the top, run clockwise and divide the turn by count', () => {
    const slices = ringSlices(items, (i) => i.n, 100, 100, 80, 50);
    expect(slices.map((s) => s.item.key)).toEqual(['a', 'c']);
    expect(slices[0].start).toBe(0);
    expect(slices[0].end).toBeCloseTo(Math.PI / 2);
    expect(slices[1].start).toBeCloseTo(Math.PI / 2);
    expect(slices[1].end).toBeCloseTo(Math.PI * 2);
    // the first slice starts at twelve o'clock and its outer arc ends at three o'clock
    expect(slices[0].path.startsWith('M 100 20 A 80 80 0 0 1 180 100')).toBe(true);
    // the larger slice takes the long way round
    expect(slices[1].path).toContain('A 80 80 0 1 1');
  });

  it('draws no slice for a total of 0', () => {
    expect(ringSlices(items, () => 0, 100, 100, 80, 50)).toEqual([]);
  });

  it('draws a single full slice as two halves (one arc cannot close on itself)', () => {
    const [only] = ringSlices([{ n: 7 }], (i) => i.n, 100, 100, 80, 50);
    expect(only.path.match(/M /g)).toHaveLength(2);
    expect(only.path).toContain('M 100 180'); // the second half starts at six o'clock
  });
});

describe('coverage pie', () => {
  it('is empty at 0 and a full disc at 1', () => {
    expect(pieSector(75, 75, 66, 0)).toBe('');
    expect(pieSector(75, 75, 66, 1)).toContain('A 66 66 0 1 1 75 141');
  });

  it('fills clockwise from the top', () => {
    // 2 of 5 genes: 144°, ending right of centre and below it
    const path = pieSector(75, 75, 66, 0.4);
    const end = polar(75, 75, 66, 0.4 * 2 * Math.PI);
    expect(end.x).toBeGreaterThan(75);
    expect(end.y).toBeGreaterThan(75);
    expect(path).toBe(`M 75 75 L 75 9 A 66 66 0 0 1 ${Math.round(end.x * 1000) / 1000} ${Math.round(end.y * 1000) / 1000} Z`);
    expect(pieSector(75, 75, 66, 0.8)).toContain('A 66 66 0 1 1');
  });
});

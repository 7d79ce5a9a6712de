import { describe, expect, it } from 'vitest';
import {
  chromRank,
  chromosomeBars,
  formatFrequency,
  frequencyOf,
  magnitudeMark,
  tierOf,
  TIER_MARKERS
} from './variants';

describe('highlight tier', () => {
  it.each([
    ['good', 3.5, 'high', '✦'],
    ['good', 3, 'high', '✦'],
    ['good', 2.9, 'mid', '◆'],
    ['good', null, 'mid', '◆'],
    ['mixed', 4, 'characteristic', '◇'],
    ['bad', 4, 'none', ''],
    [null, 3, 'none', '']
  ] as const)('repute %s, magnitude %s → %s', (repute, magnitude, tier, marker) => {
    const t = tierOf({ repute, magnitude });
    expect(t).toBe(tier);
    expect(TIER_MARKERS[t]).toBe(marker);
  });
});

describe('magnitude marks', () => {
  it.each([
    [3.5, '◆◆◆◆', 'teal'],
    [2.4, '◆◆', 'light'],
    [7, '◆◆◆◆', 'amber'],
    [0.4, '', 'muted'],
    [1.5, '◆◆', 'muted']
  ] as const)('%s → %s (%s)', (m, marks, level) => {
    expect(magnitudeMark(m)).toEqual({ marks, value: m, level });
  });

  it('has no mark without a magnitude', () => {
    expect(magnitudeMark(null)).toBeNull();
    expect(magnitudeMark(undefined)).toBeNull();
  });
});

describe('frequency column', () => {
  const v = { freq: 0.314, freq_pop: { freq_ceu: 0.5, freq_yri: 0 } };
  it.each([
    ['freq', '31%'],
    ['freq_ceu', '50%'],
    ['freq_yri', '0%'],
    ['freq_asn', '31%']
  ])('%s → %s', (field, want) => {
    expect(formatFrequency(frequencyOf(v, field))).toBe(want);
  });

  it('shows "—" with no frequency at all', () => {
    expect(formatFrequency(frequencyOf({ freq: null, freq_pop: {} }, 'freq_ceu'))).toBe('—');
    expect(formatFrequency(frequencyOf({ freq: undefined, freq_pop: null }, 'freq'))).toBe('—');
  });
});

describe('chromosome chart', () => {
  it('orders 1–22, X, Y, MT, unknown last, and scales to the largest', () => {
    const bars = chromosomeBars({ MT: 10, X: 50, '10': 100, '2': 200, '1': 400, Y: 5, weird: 1 });
    expect(bars.map((b) => b.chrom)).toEqual(['1', '2', '10', 'X', 'Y', 'MT', 'weird']);
    expect(bars[0].height).toBe(100);
    expect(bars[1].height).toBe(50);
    expect(chromRank('weird')).toBeGreaterThan(chromRank('MT'));
  });

  it('draws nothing for an empty genome', () => {
    expect(chromosomeBars({})).toEqual([]);
    expect(chromosomeBars(null)).toEqual([]);
  });
});

import { describe, expect, it } from 'vitest';
import { HEALTH_DOMAINS } from '$lib/domains';
import { SUGGESTION_POOLS, pickSuggestions, poolFor } from './suggestions';

describe('suggested questions', () => {
  it.each([
    ['general', 64, "What does my APOE genotype tell me about Alzheimer's risk?"],
    ['nutrition', 65, 'What does my MTHFR C677T variant tell me about folate processing and methylation?'],
    ['exercise', 64, null],
    ['brain_health', 65, null],
    ['longevity', 65, null],
    ['pharma', 65, 'What is my CYP2C19 metabolizer status and which commonly prescribed drugs does it most affect?'],
    ['immunity', 64, null]
  ])('pool %s holds %i distinct questions', (key, size, first) => {
    const pool = SUGGESTION_POOLS[key];
    expect(pool).toHaveLength(size);
    expect(new Set(pool).size).toBe(size);
    if (first) expect(pool[0]).toBe(first);
    for (const q of pool) expect(q).toMatch(/^\S.*\S[?.]$/);
  });

  it('has one pool per health domain plus the general one', () => {
    expect(Object.keys(SUGGESTION_POOLS).sort()).toEqual(['general', ...HEALTH_DOMAINS.map((d) => d.key)].sort());
    expect(SUGGESTION_POOLS.general.slice(0, 4)).toEqual([
      "What does my APOE genotype tell me about Alzheimer's risk?",
      'How does my MTHFR variant affect folate and methylation?',
      'What is my caffeine metabolism profile from CYP1A2?',
      'Any pharmacogenomic flags I should mention to a doctor?'
    ]);
  });

  it.each([
    ['pharma', 'pharma'],
    ['foo', 'general'],
    [null, 'general'],
    ['', 'general'],
    ['toString', 'general'],
    ['__proto__', 'general']
  ])('domain %j takes the %s pool', (key, pool) => {
    expect(poolFor(key)).toBe(SUGGESTION_POOLS[pool]);
  });

  it('picks four distinct questions of the pool, in shuffled order', () => {
    let seed = 7;
    const random = () => ((seed = (seed * 16807) % 2147483647) - 1) / 2147483646;
    const picks = pickSuggestions('immunity', random);
    expect(picks).toHaveLength(4);
    expect(new Set(picks).size).toBe(4);
    for (const q of picks) expect(SUGGESTION_POOLS.immunity).toContain(q);
    // with a random source that always answers 0 the shuffle rotates the pool by one
    expect(pickSuggestions('general', () => 0)).toEqual(SUGGESTION_POOLS.general.slice(1, 5));
    // and never reads past the end of the pool with one that answers almost 1
    expect(pickSuggestions('general', () => 0.999999)).toEqual(SUGGESTION_POOLS.general.slice(0, 4));
  });
});

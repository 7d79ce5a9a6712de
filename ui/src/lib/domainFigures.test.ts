import { describe, expect, it } from 'vitest';
import { domainFigures } from './domainFigures';
import { domainByKey } from './domains';
import type { GeneDetail } from './api/types';

const brain = domainByKey('brain_health')!;

function gene(symbol: string, positions: number[]): GeneDetail {
  return {
    gene: symbol,
    chrom: '19',
    strand: '+',
    tx_start: 1,
    tx_end: 2,
    transcript_count: 1,
    variants: positions.map((position, i) => ({ rsid: `rs${symbol}${i}`, position, genotype: 'AG', has_snpedia: false })),
    tags: []
  };
}

describe('domain figures', () => {
  it('counts, covers, averages and merges variants by position', () => {
    // APOE 3 variants, BDNF failed, COMT 0, DRD2 2, MAOA 2
    const f = domainFigures(brain, [gene('APOE', [30, 10, 20]), null, gene('COMT', []), gene('DRD2', [15, 5]), gene('MAOA', [1, 2])]);
    expect(f.total).toBe(7);
    expect(f.covered).toBe(3);
    expect(f.average).toBe('2'); // 7 / 3 rounded
    expect(f.largest).toBe(3);
    expect(f.percentage).toBe(60);
    expect(f.genes.map((g) => g.count)).toEqual([3, 0, 0, 2, 2]);
    expect(f.genes[1].detail).toBeNull();
    expect(f.variants.map((v) => v.position)).toEqual([1, 2, 5, 10, 15, 20, 30]);
    expect(f.variants[0].gene).toBe('MAOA');
  });

  it('shows "—" and 0 / 5 when no gene has variants', () => {
    const f = domainFigures(brain, [gene('APOE', []), null, null, null, null]);
    expect(f.total).toBe(0);
    expect(f.covered).toBe(0);
    expect(f.average).toBe('—');
    expect(f.coverage).toBe(0);
    expect(f.largest).toBe(1);
    expect(f.variants).toEqual([]);
  });
  it('counts the variants of a gene the index does not know from the gene list, and tells it apart', () => {
    const listed = new Map([['APOE', 3], ['BDNF', 4], ['COMT', 0]]);
    const f = domainFigures(brain, [gene('APOE', [1, 2, 3]), { failed: 404 }, { failed: 500 }, null, gene('MAOA', [])], listed);
    expect(f.genes.map((g) => [g.symbol, g.count, g.status])).toEqual([
      ['APOE', 3, 'indexed'],
      ['BDNF', 4, 'not-indexed'],
      ['COMT', 0, 'failed'],
      ['DRD2', 0, 'failed'],
      ['MAOA', 0, 'indexed']
    ]);
    expect(f.total).toBe(7);
    expect(f.covered).toBe(2);
  });
});

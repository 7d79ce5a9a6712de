import { describe, expect, it } from 'vitest';
import { COLLAPSED_CHIPS, chromosomesOf, filterGenes, geneListView, groupByChrom, pieces, sortGenes } from './genes';
import type { GeneListEntry } from './api/types';

const g = (gene: string, chrom: string, variant_count: number, tx_start: number): GeneListEntry => ({
  gene,
  chrom,
  variant_count,
  tx_start
});

const GENES = [
  g('TP53', '17', 4, 7_565_097),
  g('APOE', '19', 9, 45_409_039),
  g('APOC1', '19', 2, 45_417_504),
  g('MTHFR', '1', 12, 11_845_780),
  g('AGRN', '1', 1, 955_502),
  g('MAOA', 'X', 3, 43_515_408),
  g('ALT1', 'GL000192.1', 1, 5),
  g('MT-ND1', 'MT', 2, 3_306)
];

const names = (list: GeneListEntry[]) => list.map((e) => e.gene);

describe('gene list', () => {
  it('filters by the trimmed, upper-cased search and by chromosome', () => {
    expect(names(filterGenes(GENES, '  apo ', null))).toEqual(['APOE', 'APOC1']);
    expect(names(filterGenes(GENES, '', '1'))).toEqual(['MTHFR', 'AGRN']);
    expect(names(filterGenes(GENES, 'apo', '1'))).toEqual([]);
  });

  it.each([
    ['chrom', ['AGRN', 'MTHFR', 'TP53', 'APOC1', 'APOE', 'MAOA', 'MT-ND1', 'ALT1']],
    ['alpha', ['AGRN', 'ALT1', 'APOC1', 'APOE', 'MAOA', 'MT-ND1', 'MTHFR', 'TP53']],
    ['count', ['MTHFR', 'APOE', 'TP53', 'MAOA', 'APOC1', 'MT-ND1', 'AGRN', 'ALT1']],
    ['genome', ['AGRN', 'MTHFR', 'TP53', 'APOE', 'APOC1', 'MAOA', 'MT-ND1', 'ALT1']]
  ] as const)('sort %s', (sort, want) => {
    expect(names(sortGenes(GENES, sort))).toEqual(want);
  });

  it('lists chromosome chips in chromosome order, unknown last', () => {
    expect(chromosomesOf(GENES)).toEqual(['1', '17', '19', 'X', 'MT', 'GL000192.1']);
  });

  it('groups a chromosome-sorted list by chromosome', () => {
    const groups = groupByChrom(sortGenes(GENES, 'chrom'));
    expect(groups.map((x) => [x.chrom, x.genes.length])).toEqual([
      ['1', 2], ['17', 1], ['19', 2], ['X', 1], ['MT', 1], ['GL000192.1', 1]
    ]);
  });

  it('shows groups only for the chromosome sort without search or chromosome', () => {
    const base = { search: '', sort: 'chrom' as const, chrom: null, showAll: false };
    expect(geneListView(GENES, base).groups).not.toBeNull();
    expect(geneListView(GENES, { ...base, search: 'a' }).groups).toBeNull();
    expect(geneListView(GENES, { ...base, chrom: '19' }).groups).toBeNull();
    expect(geneListView(GENES, { ...base, sort: 'alpha' }).groups).toBeNull();
    expect(geneListView(GENES, { ...base, chrom: '19' }).filtered).toBe(true);
  });

  it('collapses a long flat list to 300 chips until "show all"', () => {
    const many = Array.from({ length: 1200 }, (_, i) => g(`G${String(i).padStart(4, '0')}`, '1', 1, i));
    const collapsed = geneListView(many, { search: '', sort: 'alpha', chrom: null, showAll: false });
    expect(collapsed.chips).toHaveLength(COLLAPSED_CHIPS);
    expect(collapsed.hidden).toBe(900);
    expect(collapsed.matching).toHaveLength(1200);
    const all = geneListView(many, { search: '', sort: 'alpha', chrom: null, showAll: true });
    expect(all.chips).toHaveLength(1200);
    expect(all.hidden).toBe(0);
  });
});

describe('pieces of a long chip list', () => {
  it.each([
    [0, 3, []],
    [5, 3, [3, 2]],
    [6, 3, [3, 3]],
    [2, 3, [2]]
  ])('%i chips in pieces of %i', (n, size, lengths) => {
    const list = Array.from({ length: n }, (_, i) => i);
    const split = pieces(list, size);
    expect(split.map((p) => p.length)).toEqual(lengths);
    expect(split.flat()).toEqual(list);
  });
});

// The gene list's search, sorts, chromosome chips, grouping and the 300-chip collapse.

import type { GeneListEntry } from './api/types';
import { compareChrom, chromRank } from './variants';

export type GeneSort = 'chrom' | 'alpha' | 'count' | 'genome';

export const GENE_SORTS: readonly { key: GeneSort; label: string }[] = [
  { key: 'chrom', label: 'By Chromosome' },
  { key: 'alpha', label: 'A → Z' },
  { key: 'count', label: 'Most Variants' },
  { key: 'genome', label: 'Genome Order' }
];

export const COLLAPSED_CHIPS = 300;

/** Chips a chromosome shows in the grouped view until the user opens it. */
export const GROUP_CHIPS = 60;

/** How many chips of a long list are drawn per frame: the page answers while the rest follows. */
export const CHIPS_PER_FRAME = 500;

/** `list` in consecutive pieces of `size`, the last one shorter. */
export function pieces<T>(list: readonly T[], size: number): T[][] {
  const out: T[][] = [];
  for (let i = 0; i < list.length; i += size) out.push(list.slice(i, i + size));
  return out;
}

export function filterGenes(
  genes: readonly GeneListEntry[],
  search: string,
  chrom: string | null
): GeneListEntry[] {
  const needle = search.trim().toUpperCase();
  return genes.filter(
    (g) => (needle === '' || g.gene.includes(needle)) && (chrom == null || g.chrom === chrom)
  );
}

const bySymbol = (a: GeneListEntry, b: GeneListEntry) => (a.gene < b.gene ? -1 : a.gene > b.gene ? 1 : 0);

export function sortGenes(genes: readonly GeneListEntry[], sort: GeneSort): GeneListEntry[] {
  const out = [...genes];
  switch (sort) {
    case 'chrom':
      return out.sort((a, b) => compareChrom(a.chrom, b.chrom) || bySymbol(a, b));
    case 'alpha':
      return out.sort((a, b) => a.gene.localeCompare(b.gene));
    case 'count':
      return out.sort((a, b) => b.variant_count - a.variant_count);
    case 'genome':
      return out.sort((a, b) => compareChrom(a.chrom, b.chrom) || a.tx_start - b.tx_start);
  }
}

/** The chromosomes present, in chromosome order (unknown ones last). */
export function chromosomesOf(genes: readonly GeneListEntry[]): string[] {
  return [...new Set(genes.map((g) => g.chrom))].sort(compareChrom);
}

export interface GeneGroup {
  chrom: string;
  genes: GeneListEntry[];
}

/** Consecutive runs of one chromosome, for the grouped view of a chromosome-sorted list. */
export function groupByChrom(sorted: readonly GeneListEntry[]): GeneGroup[] {
  const groups: GeneGroup[] = [];
  for (const g of sorted) {
    const last = groups[groups.length - 1];
    if (last && last.chrom === g.chrom) last.genes.push(g);
    else groups.push({ chrom: g.chrom, genes: [g] });
  }
  return groups;
}

export interface GeneListView {
  /** Entries after search and chromosome, sorted. */
  matching: GeneListEntry[];
  /** Grouped display (sort by chromosome, no search, no chromosome); null for the flat list. */
  groups: GeneGroup[] | null;
  /** Chips of the flat list, the first 300 unless "show all" was chosen. */
  chips: GeneListEntry[];
  /** How many chips "show all" would add; 0 when none are hidden. */
  hidden: number;
  filtered: boolean;
}

export function geneListView(
  genes: readonly GeneListEntry[],
  state: { search: string; sort: GeneSort; chrom: string | null; showAll: boolean }
): GeneListView {
  const matching = sortGenes(filterGenes(genes, state.search, state.chrom), state.sort);
  const filtered = state.search.trim() !== '' || state.chrom != null;
  const grouped = state.sort === 'chrom' && !filtered;
  if (grouped) return { matching, groups: groupByChrom(matching), chips: [], hidden: 0, filtered };
  const chips = state.showAll ? matching : matching.slice(0, COLLAPSED_CHIPS);
  return { matching, groups: null, chips, hidden: matching.length - chips.length, filtered };
}

export { chromRank };

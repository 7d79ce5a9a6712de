// Reading an enriched variant for the dashboard table: highlight tier, magnitude marks, the
// frequency column, and the chromosome order every chart and list uses.

import type { EnrichedVariant } from './api/types';

export type Tier = 'high' | 'mid' | 'characteristic' | 'none';

export function tierOf(v: Pick<EnrichedVariant, 'repute' | 'magnitude'>): Tier {
  if (v.repute === 'good') return (v.magnitude ?? 0) >= 3 ? 'high' : 'mid';
  if (v.repute === 'mixed') return 'characteristic';
  return 'none';
}

export const TIER_MARKERS: Record<Tier, string> = {
  high: '✦',
  mid: '◆',
  characteristic: '◇',
  none: ''
};

export interface MagnitudeMark {
  marks: string;
  value: number;
  level: 'amber' | 'teal' | 'light' | 'muted';
}

/** "◆" repeated round(m) times (at most 4) and the colour step; null without a magnitude. */
export function magnitudeMark(magnitude: number | null | undefined): MagnitudeMark | null {
  if (magnitude == null || !Number.isFinite(magnitude)) return null;
  const count = Math.max(0, Math.min(4, Math.round(magnitude)));
  const level =
    magnitude >= 4 ? 'amber' : magnitude >= 3 ? 'teal' : magnitude >= 2 ? 'light' : 'muted';
  return { marks: '◆'.repeat(count), value: magnitude, level };
}

export interface Population {
  label: string;
  field: string;
}

export const POPULATIONS: readonly Population[] = [
  { label: 'Global', field: 'freq' },
  { label: 'European (CEU)', field: 'freq_ceu' },
  { label: 'African (YRI)', field: 'freq_yri' },
  { label: 'East Asian', field: 'freq_asn' },
  { label: 'Amer. (AMR)', field: 'freq_amr' }
];

/** The chosen population's frequency, falling back to the global one; null when neither exists. */
export function frequencyOf(v: Pick<EnrichedVariant, 'freq' | 'freq_pop'>, field: string): number | null {
  const pop = v.freq_pop?.[field];
  if (typeof pop === 'number' && Number.isFinite(pop)) return pop;
  if (typeof v.freq === 'number' && Number.isFinite(v.freq)) return v.freq;
  return null;
}

export function formatFrequency(freq: number | null): string {
  return freq == null ? '—' : `${Math.round(freq * 100)}%`;
}

export const CHROM_ORDER: readonly string[] = [
  ...Array.from({ length: 22 }, (_, i) => String(i + 1)),
  'X',
  'Y',
  'MT'
];

const CHROM_RANK = new Map(CHROM_ORDER.map((c, i) => [c, i]));

/** Position in the chromosome order; an unknown chromosome ranks after every known one. */
export function chromRank(chrom: string | null | undefined): number {
  const rank = chrom == null ? undefined : CHROM_RANK.get(chrom);
  return rank ?? CHROM_ORDER.length;
}

export function compareChrom(a: string, b: string): number {
  const d = chromRank(a) - chromRank(b);
  return d !== 0 ? d : a < b ? -1 : a > b ? 1 : 0;
}

export interface ChromBar {
  chrom: string;
  count: number;
  /** Height as a percentage of the largest bar. */
  height: number;
}

/** One bar per chromosome present, in chromosome order, scaled to the largest count. */
export function chromosomeBars(byChrom: Record<string, number> | null | undefined): ChromBar[] {
  const entries = Object.entries(byChrom ?? {}).sort(([a], [b]) => compareChrom(a, b));
  const largest = Math.max(1, ...entries.map(([, n]) => n));
  return entries.map(([chrom, count]) => ({ chrom, count, height: (count / largest) * 100 }));
}

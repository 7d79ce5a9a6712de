// What the variant screen says about the user's own genotype: SNPedia's genotype pages with the
// user's marked, the note when the file's letters were turned to SNPedia's strand, and the ClinVar
// records with their review stars and the copies of each record's allele the user carries. Which
// genotype is the user's, on which strand, is the backend's answer; this only words it.

import type { ClinVarRecord, SnpediaEntry, SnpediaGenotype, SnpediaGenotypePage } from './api/types';

/** Alleles as users read them: "C;T" and the reference genome's "CT" both give "C/T"; "A" stays. */
export function slashed(alleles: string): string {
  const letters = alleles.includes(';') ? alleles.split(';') : [...alleles];
  return letters.filter((a) => a !== '').join('/');
}

/**
 * "your file: A/G on the forward strand = C/T as SNPedia writes this marker" when the file's
 * letters were turned to SNPedia's strand; null when they were compared as they are.
 */
export function strandNote(fileGenotype: string, yours: SnpediaGenotype | null | undefined): string | null {
  if (!yours?.flipped) return null;
  return `your file: ${slashed(fileGenotype)} on the forward strand = ${slashed(yours.alleles)} as SNPedia writes this marker`;
}

export interface GenotypeRow {
  page: SnpediaGenotypePage;
  yours: boolean;
}

/** The marker's genotype pages in SNPedia's order, the user's marked. */
export function genotypeRows(entry: SnpediaEntry | null, yours: SnpediaGenotype | null | undefined): GenotypeRow[] {
  return (entry?.genotype_pages ?? []).map((page) => ({ page, yours: yours?.page?.title === page.title }));
}

/**
 * The magnitude and repute the screen shows: those of the user's genotype page when SNPedia has
 * one, else the marker's (`ofGenotype` says which).
 */
export function shownFigures(
  entry: SnpediaEntry,
  yours: SnpediaGenotype | null | undefined
): { magnitude: number | null; repute: string | null; ofGenotype: boolean } {
  if (yours?.page) return { magnitude: yours.page.magnitude, repute: yours.page.repute, ofGenotype: true };
  return { magnitude: entry.magnitude ?? null, repute: entry.repute ?? null, ofGenotype: false };
}

/** ClinVar's gold stars out of four: 2 gives "★★☆☆". */
export function starsText(stars: number): string {
  const n = Math.max(0, Math.min(4, Math.round(Number.isFinite(stars) ? stars : 0)));
  return '★'.repeat(n) + '☆'.repeat(4 - n);
}

/** What the user carries of a record's variant allele. */
export function copiesText(record: Pick<ClinVarRecord, 'your_copies' | 'alt'>): string {
  const copies = record.your_copies;
  if (copies === 0) return 'you do not carry this variant';
  if (copies === 1) return `you carry one copy of ${record.alt ?? 'this variant'}`;
  if (copies != null && copies >= 2) return `you carry two copies of ${record.alt ?? 'this variant'}`;
  return 'your genotype cannot be compared with this record';
}

import { describe, expect, it } from 'vitest';
import { copiesText, genotypeRows, shownFigures, slashed, starsText, strandNote } from './interpretation';
import type { SnpediaEntry, SnpediaGenotype, SnpediaGenotypePage } from './api/types';

function page(alleles: string, magnitude: number | null, repute: string | null): SnpediaGenotypePage {
  return { title: `Rs1(${alleles})`, alleles, magnitude, repute, summary: '', url: `https://wiki/Rs1(${alleles})` };
}

const pages = [page('C;C', 0, 'good'), page('C;T', 2.5, 'bad'), page('T;T', null, null)];
const entry: SnpediaEntry = { magnitude: 1, repute: 'mixed', genotype_pages: pages };

describe('the user on SNPedia', () => {
  it('says when the file was turned to SNPedia’s strand, and only then', () => {
    const turned: SnpediaGenotype = { alleles: 'C;T', flipped: true, page: pages[1] };
    expect(strandNote('A;G', turned)).toBe('your file: A/G on the forward strand = C/T as SNPedia writes this marker');
    expect(strandNote('AG', turned)).toBe('your file: A/G on the forward strand = C/T as SNPedia writes this marker');
    expect(strandNote('C;T', { ...turned, flipped: false })).toBeNull();
    expect(strandNote('', null)).toBeNull();
    expect(slashed('A')).toBe('A');
  });

  it('marks the user’s genotype page and takes its figures, else the marker’s', () => {
    const yours: SnpediaGenotype = { alleles: 'C;T', flipped: false, page: pages[1] };
    expect(genotypeRows(entry, yours).map((r) => r.yours)).toEqual([false, true, false]);
    expect(shownFigures(entry, yours)).toEqual({ magnitude: 2.5, repute: 'bad', ofGenotype: true });
    // The user's page says nothing: that is what the screen shows, not the marker's figure.
    expect(shownFigures(entry, { alleles: 'T;T', flipped: false, page: pages[2] })).toEqual({
      magnitude: null,
      repute: null,
      ofGenotype: true
    });
    const none: SnpediaGenotype = { alleles: 'G;G', flipped: false, page: null };
    expect(genotypeRows(entry, none).some((r) => r.yours)).toBe(false);
    expect(shownFigures(entry, none)).toEqual({ magnitude: 1, repute: 'mixed', ofGenotype: false });
    expect(genotypeRows({}, null)).toEqual([]);
  });

  it('words ClinVar’s stars and the copies the user carries', () => {
    expect([0, 1, 2, 3, 4, 7].map(starsText)).toEqual(['☆☆☆☆', '★☆☆☆', '★★☆☆', '★★★☆', '★★★★', '★★★★']);
    expect(copiesText({ your_copies: 0, alt: 'T' })).toBe('you do not carry this variant');
    expect(copiesText({ your_copies: 1, alt: 'T' })).toBe('you carry one copy of T');
    expect(copiesText({ your_copies: 2, alt: 'T' })).toBe('you carry two copies of T');
    expect(copiesText({ your_copies: null, alt: null })).toBe('your genotype cannot be compared with this record');
  });
});

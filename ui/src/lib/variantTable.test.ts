import { describe, expect, it } from 'vitest';
import { displayGenotype, displayPosition, pageCount, rowCountText, variantTableQuery } from './variantTable';

describe('variant table query', () => {
  it.each([
    ['', null, null],
    ['  apoe ', 'APOE', null],
    ['rs429358', null, 'rs429358'],
    ['RS429358', null, 'rs429358'],
    [' i3000001', null, 'i3000001'],
    ['rs', 'RS', null], // not a marker without its digits: read as a gene
    ['rs12x', 'RS12X', null]
  ])('search %j asks for gene %j, rsid %j', (search, gene, rsid) => {
    const q = variantTableQuery(search, null, 'position', 0);
    expect(q.gene).toBe(gene);
    expect(q.rsid).toBe(rsid);
  });

  it('pages by offset and keeps the chromosome and the order', () => {
    expect(variantTableQuery('', 'X', 'magnitude', 2)).toEqual({
      limit: 500,
      offset: 1000,
      chrom: 'X',
      gene: null,
      rsid: null,
      sort: 'magnitude'
    });
    expect(variantTableQuery('', null, 'position', -3).offset).toBe(0);
  });
});

describe('pages and the row count', () => {
  it.each([
    [0, 1],
    [1, 1],
    [500, 1],
    [501, 2],
    [595229, 1191]
  ])('%i rows make %i pages', (total, pages) => {
    expect(pageCount(total)).toBe(pages);
  });

  it.each([
    [500, 595229, 0, '500 of 595,229'],
    [500, 595229, 500, '501–1,000 of 595,229'],
    [229, 595229, 595000, '595,001–595,229 of 595,229'],
    [1, 1, 0, '1 variant'],
    [12, 12, 0, '12 variants'],
    [0, 0, 0, '0 variants'],
    [0, 12, 500, 'none of 12 on this page']
  ])('%i shown of %i from %i reads %j', (shown, total, offset, text) => {
    expect(rowCountText(shown, total, offset)).toBe(text);
  });
});

describe('genotypes and positions as users read them', () => {
  it.each([
    ['T;T', 'TT'],
    ['A;G', 'AG'],
    ['D;I', 'DI'],
    ['A', 'A'],
    ['', '—'],
    [null, '—']
  ])('%j reads %j', (stored, shown) => {
    expect(displayGenotype(stored)).toBe(shown);
  });

  it('separates thousands', () => {
    expect(displayPosition(45411941)).toBe('45,411,941');
    expect(displayPosition(7)).toBe('7');
  });
});

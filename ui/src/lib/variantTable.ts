import { formatNumber } from '$lib/format';
// The dashboard's variant table over a whole genome: what the search field asks for, the pages,
// the row count, and genotypes written the way users read them.

export type VariantSort = 'position' | 'magnitude';

export const VARIANT_PAGE_SIZE = 500;

/** A marker name as the exports write them: rs or i followed by digits. */
export const MARKER = /^(rs|i)\d+$/i;

export interface VariantTableQuery {
  limit: number;
  offset: number;
  chrom: string | null;
  gene: string | null;
  rsid: string | null;
  sort: VariantSort;
}

/**
 * The request for one page: the search text is a marker (rs429358, i3000001) or a gene symbol
 * (upper-cased); empty text filters nothing.
 */
export function variantTableQuery(
  search: string,
  chrom: string | null,
  sort: VariantSort,
  page: number,
  pageSize = VARIANT_PAGE_SIZE
): VariantTableQuery {
  const text = search.trim();
  const marker = MARKER.test(text);
  return {
    limit: pageSize,
    offset: Math.max(0, Math.floor(page)) * pageSize,
    chrom,
    gene: text !== '' && !marker ? text.toUpperCase() : null,
    rsid: marker ? text.toLowerCase() : null,
    sort
  };
}

/** Pages of `total` rows; at least one, so an empty list still has its page. */
export function pageCount(total: number, pageSize = VARIANT_PAGE_SIZE): number {
  return Math.max(1, Math.ceil(total / pageSize));
}

/**
 * The row count above the table: "500 of 595,229" on the first page, "501–1,000 of 595,229"
 * after it, "1 variant" or "12 variants" when one page holds them all.
 */
export function rowCountText(shown: number, total: number, offset: number): string {
  const n = formatNumber;
  if (shown >= total && offset === 0) return `${n(total)} ${total === 1 ? 'variant' : 'variants'}`;
  if (offset === 0) return `${n(shown)} of ${n(total)}`;
  if (shown === 0) return `none of ${n(total)} on this page`;
  return `${n(offset + 1)}–${n(offset + shown)} of ${n(total)}`;
}

/** A stored genotype ("T;T", "A;G", "D;I") as users know it ("TT", "AG", "DI"); "—" for a no-call. */
export function displayGenotype(genotype: string | null | undefined): string {
  const letters = (genotype ?? '').split(';').join('');
  return letters === '' ? '—' : letters;
}

/** A position with thousands separators: 45411941 → "45,411,941". */
export function displayPosition(position: number): string {
  return formatNumber(position);
}

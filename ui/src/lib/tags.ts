// Filters of the tag list and of a tag's variant table.

import type { TagListEntry, TagVariant } from './api/types';

/** Tags whose label or description contains the text, ignoring case. */
export function filterTags(tags: readonly TagListEntry[], search: string): TagListEntry[] {
  const needle = search.toLowerCase();
  if (needle === '') return [...tags];
  return tags.filter(
    (t) => t.label.toLowerCase().includes(needle) || (t.description ?? '').toLowerCase().includes(needle)
  );
}

/** The filter field appears only above this many variants. */
export const TAG_FILTER_THRESHOLD = 10;

export function showTagFilter(count: number): boolean {
  return count > TAG_FILTER_THRESHOLD;
}

/** Variants whose rsid or gene contains the lower-cased text. */
export function filterTagVariants(variants: readonly TagVariant[], text: string): TagVariant[] {
  const needle = text.toLowerCase();
  if (needle === '') return [...variants];
  return variants.filter(
    (v) => v.rsid.includes(needle) || (v.gene ?? '').toLowerCase().includes(needle)
  );
}

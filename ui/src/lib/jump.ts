// The search of the navigation bar: a marker name opens the marker, anything else the gene.

import { MARKER } from './variantTable';

/** The screen to open for the text typed in the navigation's search; null for nothing to look up. */
export function jumpTarget(text: string): string | null {
  const t = text.trim();
  if (t === '') return null;
  if (MARKER.test(t)) return `/variants/${encodeURIComponent(t.toLowerCase())}`;
  if (!/^[A-Za-z0-9][A-Za-z0-9._-]*$/.test(t)) return null; // no gene symbol looks like that
  return `/genes/${encodeURIComponent(t.toUpperCase())}`;
}

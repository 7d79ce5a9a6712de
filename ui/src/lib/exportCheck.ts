// A first look at a chosen file in the page, before anything is sent or replaced: does it look like
// a raw-data export at all? The backend decides for good; this only keeps a file that plainly is not
// one (a report, a web page, a photo) away from the "Replace existing genome?" dialog.

/** How much of the file's start is read: every export's header and first records fit well inside. */
export const HEAD_BYTES = 65536;

const ASK =
  ' Import the raw-data file from your testing service (23andMe, AncestryDNA, MyHeritage, FamilyTreeDNA, LivingDNA) or a VCF of your genotypes.';

const CHROMOSOME = /^(chr)?([1-9]|1[0-9]|2[0-6]|x|y|xy|mt?)$/i;
const MARKER = /^(rs|i|vg|kgp)\d+$/i;

function startsWith(head: Uint8Array, ...bytes: number[]): boolean {
  return bytes.every((b, i) => head[i] === b);
}

/** A genotype record: a marker name first, or a chromosome and a position in the second and third fields. */
function isRecord(line: string): boolean {
  const fields = line.split(/[\t,; ]+/).map((f) => f.trim().replace(/^"|"$/g, ''));
  if (fields.length < 3) return false;
  if (MARKER.test(fields[0]) && /^\d+$/.test(fields[2] ?? '')) return true;
  return fields.length >= 4 && CHROMOSOME.test(fields[1]) && /^\d+$/.test(fields[2]);
}

/**
 * Null when the start of the file can be an export (or is packed, which only the backend can open);
 * otherwise the sentence that says what the file is not. `whole` is false when `head` is only the
 * start of a longer file.
 */
export function notAnExport(name: string, head: Uint8Array, whole = true): string | null {
  if (head.length === 0) return `“${name}” is empty.${ASK}`;
  if (startsWith(head, 0x50, 0x4b) || startsWith(head, 0x1f, 0x8b)) return null; // zip, gzip
  if (startsWith(head, 0x25, 0x50, 0x44, 0x46)) return `“${name}” is a PDF document (a report?), not a raw-data export.${ASK}`;
  if (startsWith(head, 0xff, 0xfe) || startsWith(head, 0xfe, 0xff) || (head.length >= 4 && head[1] === 0 && head[3] === 0)) {
    return null; // UTF-16 text: the backend explains how to save it again
  }
  const text = new TextDecoder('utf-8').decode(head).replace(/^\uFEFF/, '');
  const lines = text.split(/\r?\n/);
  if (!whole && lines.length > 1) lines.pop(); // the read cut the last line off
  if (/^##fileformat=vcf/i.test(lines[0] ?? '')) return null;
  if (lines.some((l) => !l.startsWith('#') && isRecord(l))) return null;
  const start = text.trimStart().toLowerCase();
  if (start.startsWith('<!doctype html') || start.startsWith('<html')) {
    return `“${name}” is a web page, not the raw-data file; perhaps the download page was saved instead of the file.${ASK}`;
  }
  return `“${name}” does not look like a raw-data export: none of its first lines holds a genotype.${ASK}`;
}

/** Reads the start of a chosen file for `notAnExport`. */
export async function readHead(file: Blob): Promise<Uint8Array> {
  return new Uint8Array(await file.slice(0, HEAD_BYTES).arrayBuffer());
}

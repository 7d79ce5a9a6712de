// Formatting shared by every screen: counts with thousands separators, dates as "Mar 5, 2026",
// a missing value as "—".

export const MISSING = '—';

export function formatCount(n: number | null | undefined): string {
  if (n == null || !Number.isFinite(n)) return MISSING;
  return n.toLocaleString();
}

/** A count with its noun, singular for one: "1 gene", "16,692 genes". */
export function countOf(n: number, one: string, many: string): string {
  return `${formatCount(n)} ${n === 1 ? one : many}`;
}

/** The backend writes UTC times without a zone; read them as UTC. */
export function parseBackendTime(text: string): Date | null {
  const hasZone = /([zZ]|[+-]\d\d:?\d\d)$/.test(text);
  const date = new Date(hasZone ? text : `${text.replace(' ', 'T')}Z`);
  return Number.isNaN(date.getTime()) ? null : date;
}

const DATE_FORMAT = new Intl.DateTimeFormat('en-US', {
  month: 'short',
  day: 'numeric',
  year: 'numeric'
});

export function formatDate(text: string | null | undefined): string {
  if (!text) return MISSING;
  const date = parseBackendTime(text);
  return date ? DATE_FORMAT.format(date) : MISSING;
}

/** Megabytes with one decimal: "12.3 MB". */
export function formatMegabytes(bytes: number): string {
  return `${(bytes / (1024 * 1024)).toFixed(1)} MB`;
}

/** "HH:MM:SS" of the UTC clock. */
export function utcClock(date: Date): string {
  const two = (n: number) => String(n).padStart(2, '0');
  return `${two(date.getUTCHours())}:${two(date.getUTCMinutes())}:${two(date.getUTCSeconds())}`;
}

/** The heartbeat counter's face: three upper-case hexadecimal digits. */
export function heartbeatLabel(count: number): string {
  return (count % 1000).toString(16).toUpperCase().padStart(3, '0');
}

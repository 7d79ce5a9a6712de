// Formatting shared by every screen: numbers with thousands separators, dates as "Mar 5, 2026",
// a missing value as "—". The screens are written in English, so numbers and dates follow English
// rules whatever the system's language: "600,000" beside "of 600,000", never "600.000".

export const MISSING = '—';

const NUMBER_FORMAT = new Intl.NumberFormat('en-US');

/** A number as every screen writes it: "600,000", "-1,234", "0.5". */
export function formatNumber(n: number): string {
  return NUMBER_FORMAT.format(n);
}

export function formatCount(n: number | null | undefined): string {
  if (n == null || !Number.isFinite(n)) return MISSING;
  return formatNumber(n);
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

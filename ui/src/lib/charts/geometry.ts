// Geometry of the hand-drawn SVG charts: ring slices and the coverage pie. Angles are measured
// clockwise from the top, in radians; the SVG y axis points down.

export interface Point {
  x: number;
  y: number;
}

export function polar(cx: number, cy: number, r: number, angle: number): Point {
  return { x: cx + r * Math.sin(angle), y: cy - r * Math.cos(angle) };
}

export interface RingSlice<T> {
  item: T;
  value: number;
  start: number;
  end: number;
  path: string;
}

const TAU = Math.PI * 2;
const round = (n: number) => Math.round(n * 1000) / 1000;

/**
 * An annular sector between two angles. A full turn is drawn as two halves, since one SVG arc cannot
 * start and end at the same point.
 */
export function annularSector(
  cx: number,
  cy: number,
  outer: number,
  inner: number,
  start: number,
  end: number
): string {
  if (end - start >= TAU - 1e-9) {
    const mid = start + Math.PI;
    return (
      annularSector(cx, cy, outer, inner, start, mid) +
      ' ' +
      annularSector(cx, cy, outer, inner, mid, start + TAU)
    );
  }
  const large = end - start > Math.PI ? 1 : 0;
  const o1 = polar(cx, cy, outer, start);
  const o2 = polar(cx, cy, outer, end);
  const i2 = polar(cx, cy, inner, end);
  const i1 = polar(cx, cy, inner, start);
  return [
    `M ${round(o1.x)} ${round(o1.y)}`,
    `A ${outer} ${outer} 0 ${large} 1 ${round(o2.x)} ${round(o2.y)}`,
    `L ${round(i2.x)} ${round(i2.y)}`,
    `A ${inner} ${inner} 0 ${large} 0 ${round(i1.x)} ${round(i1.y)}`,
    'Z'
  ].join(' ');
}

/**
 * Ring slices in the given order, each angle proportional to its value, starting at the top and
 * running clockwise. Empty values and a zero total give no slice.
 */
export function ringSlices<T>(
  items: readonly T[],
  valueOf: (item: T) => number,
  cx: number,
  cy: number,
  outer: number,
  inner: number
): RingSlice<T>[] {
  const total = items.reduce((sum, item) => sum + Math.max(0, valueOf(item)), 0);
  if (total <= 0) return [];
  const slices: RingSlice<T>[] = [];
  let angle = 0;
  for (const item of items) {
    const value = Math.max(0, valueOf(item));
    if (value === 0) continue;
    const start = angle;
    const end = angle + (value / total) * TAU;
    slices.push({ item, value, start, end, path: annularSector(cx, cy, outer, inner, start, end) });
    angle = end;
  }
  return slices;
}

/**
 * The filled sector of a pie for a fraction in [0, 1], from the top, clockwise. Empty for 0; a full
 * disc for 1.
 */
export function pieSector(cx: number, cy: number, r: number, fraction: number): string {
  const f = Math.max(0, Math.min(1, fraction));
  if (f === 0) return '';
  if (f >= 1) {
    return `M ${cx} ${cy - r} A ${r} ${r} 0 1 1 ${cx} ${cy + r} A ${r} ${r} 0 1 1 ${cx} ${cy - r} Z`;
  }
  const end = polar(cx, cy, r, f * TAU);
  const large = f > 0.5 ? 1 : 0;
  return `M ${cx} ${cy} L ${cx} ${cy - r} A ${r} ${r} 0 ${large} 1 ${round(end.x)} ${round(end.y)} Z`;
}

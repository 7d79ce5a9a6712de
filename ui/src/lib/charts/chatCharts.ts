// Geometry of the charts the assistant asks for in its answers (the "viz" events): donut, gauge,
// stat tiles, line, flow and bars. The items come from the model, so nothing is trusted: values are
// read as numbers where a number is needed, labels as text, and a colour is used only when it is a
// plain colour value (anything else takes the palette entry for its position).

import type { ChartItem } from '$lib/api/types';
import { polar, ringSlices, type RingSlice } from './geometry';
import { formatNumber } from '$lib/format';

export type ChartKind = 'donut' | 'gauge' | 'stat' | 'line' | 'flow' | 'bar';

const KINDS: readonly ChartKind[] = ['donut', 'gauge', 'stat', 'line', 'flow', 'bar'];

/** The drawing for a chart type; every unknown type is drawn as bars. */
export function chartKind(chartType: unknown): ChartKind {
  return KINDS.find((k) => k === chartType) ?? 'bar';
}

export const STAT_PALETTE = ['#00D4D4', '#7FFFD4', '#C9A961', '#E8A0BF', '#1E9E9E', '#7A93B2'] as const;
export const CHART_PALETTE = ['#00D4D4', '#7FFFD4', '#C9A961', '#1E9E9E', '#E8A0BF', '#7A93B2'] as const;

export const GAUGE_COLORS = { high: '#E8A0BF', moderate: '#C9A961', low: '#00D4D4' } as const;
export type RiskTier = keyof typeof GAUGE_COLORS;

// Hex, rgb()/rgba()/hsl()/hsla() with plain numbers, or a colour keyword. Nothing that could carry
// a url() or a second declaration into a style attribute.
const COLOR_VALUE = /^(#[0-9a-f]{3,8}|(rgb|rgba|hsl|hsla)\(\s*[-\d.%\s,/]+\)|[a-z]{3,20})$/i;

export function isColorValue(value: unknown): value is string {
  return typeof value === 'string' && COLOR_VALUE.test(value.trim());
}

/** The item's own colour when it has a usable one, else the palette entry at its position. */
export function itemColor(item: ChartItem, position: number, palette: readonly string[]): string {
  return isColorValue(item.color) ? item.color.trim() : palette[position % palette.length];
}

/** A number for drawing: numbers and numeric text as they are, anything else 0. */
export function numberOf(value: unknown): number {
  if (typeof value === 'number') return Number.isFinite(value) ? value : 0;
  if (typeof value === 'string' && value.trim() !== '') {
    const n = Number(value);
    return Number.isFinite(n) ? n : 0;
  }
  return 0;
}

export function labelOf(item: ChartItem): string {
  const { label } = item;
  if (typeof label === 'string') return label;
  if (typeof label === 'number' || typeof label === 'boolean') return String(label);
  return '';
}

/** Items as a list of objects; anything else in the list is left out. */
export function chartItems(items: unknown): ChartItem[] {
  if (!Array.isArray(items)) return [];
  return items.filter((i): i is ChartItem => i !== null && typeof i === 'object' && !Array.isArray(i));
}

/** The text cut to `keep` characters and "…" when it is longer than `limit`. */
export function cutText(text: string, keep: number, limit: number): string {
  const chars = Array.from(text);
  return chars.length > limit ? `${chars.slice(0, keep).join('')}…` : text;
}

const round = (n: number) => Math.round(n * 1000) / 1000;

// --- donut ---------------------------------------------------------------------------------------

export interface DonutSlice extends RingSlice<ChartItem> {
  color: string;
  label: string;
}

/** One slice per item, from the top clockwise, the value as a count; colours by item position. */
export function donutSlices(items: ChartItem[], c: number, outer: number, inner: number): DonutSlice[] {
  const colored = items.map((item, i) => ({ item, color: itemColor(item, i, CHART_PALETTE) }));
  return ringSlices(colored, (x) => numberOf(x.item.value), c, c, outer, inner).map((s) => ({
    ...s,
    item: s.item.item,
    color: s.item.color,
    label: labelOf(s.item.item)
  }));
}

// --- gauge ---------------------------------------------------------------------------------------

export const GAUGE_RADIUS = 80;

export interface Gauge {
  /** Clamped to 0–100 and rounded: the number shown. */
  value: number;
  label: string;
  color: string;
  tier: string;
  /** The filled arc from the left end clockwise; empty at 0. */
  arc: string;
  /** The background half circle. */
  track: string;
  /** Where the needle points (on the arc). */
  needle: { x: number; y: number };
}

export function tierOfValue(value: number): RiskTier {
  return value >= 67 ? 'high' : value >= 34 ? 'moderate' : 'low';
}

/** The half-circle meter of the first item, centred at (cx, cy), radius 80. */
export function gauge(item: ChartItem | undefined, cx: number, cy: number): Gauge {
  const value = Math.round(Math.min(100, Math.max(0, numberOf(item?.value))));
  const level = typeof item?.risk_level === 'string' ? item.risk_level.trim() : '';
  const known = level.toLowerCase() as RiskTier;
  const color = Object.hasOwn(GAUGE_COLORS, known) ? GAUGE_COLORS[known] : GAUGE_COLORS[tierOfValue(value)];
  const r = GAUGE_RADIUS;
  // The left end is at -90° counted clockwise from the top, the right end at +90°.
  const angle = -Math.PI / 2 + (value / 100) * Math.PI;
  const end = polar(cx, cy, r, angle);
  const start = `M ${cx - r} ${cy}`;
  return {
    value,
    label: labelOf(item ?? {}).toUpperCase(),
    color,
    tier: level !== '' ? level : tierOfValue(value),
    arc: value === 0 ? '' : `${start} A ${r} ${r} 0 0 1 ${round(end.x)} ${round(end.y)}`,
    track: `${start} A ${r} ${r} 0 0 1 ${cx + r} ${cy}`,
    needle: { x: round(end.x), y: round(end.y) }
  };
}

// --- stat tiles ----------------------------------------------------------------------------------

export interface StatTile {
  text: string;
  label: string;
  color: string;
}

/** Whole numbers with thousands separators; other values as they came. */
export function statText(value: unknown): string {
  if (typeof value === 'number' && Number.isInteger(value)) return formatNumber(value);
  if (typeof value === 'string' && /^-?\d+$/.test(value.trim())) return formatNumber(Number(value.trim()));
  if (value == null) return '—';
  return typeof value === 'object' ? JSON.stringify(value) : String(value);
}

export function statTiles(items: ChartItem[]): { columns: number; tiles: StatTile[] } {
  return {
    columns: Math.max(1, Math.min(3, items.length)),
    tiles: items.map((item, i) => ({
      text: statText(item.value),
      label: labelOf(item),
      color: itemColor(item, i, STAT_PALETTE)
    }))
  };
}

// --- line ----------------------------------------------------------------------------------------

export const LINE = { width: 320, height: 110, top: 12, right: 12, bottom: 28, left: 36 } as const;

export interface LineChart {
  color: string;
  points: { x: number; y: number; value: number; label: string }[];
  /** The line through the points. */
  line: string;
  /** The closed shape under the line, down to the zero line. */
  area: string;
  grid: { y: number; label: string }[];
}

export function lineChart(items: ChartItem[]): LineChart {
  const plotW = LINE.width - LINE.left - LINE.right;
  const plotH = LINE.height - LINE.top - LINE.bottom;
  const baseY = LINE.top + plotH;
  const values = items.map((i) => Math.max(0, numberOf(i.value)));
  const max = Math.max(1, ...values);
  const xAt = (i: number) =>
    items.length === 1 ? LINE.left + plotW / 2 : LINE.left + (i * plotW) / (items.length - 1);
  const points = items.map((item, i) => ({
    x: round(xAt(i)),
    y: round(baseY - (values[i] / max) * plotH),
    value: values[i],
    label: cutText(labelOf(item), 7, 8)
  }));
  const line = points.map((p, i) => `${i === 0 ? 'M' : 'L'} ${p.x} ${p.y}`).join(' ');
  const area =
    points.length === 0
      ? ''
      : `${line} L ${points[points.length - 1].x} ${baseY} L ${points[0].x} ${baseY} Z`;
  const tick = (v: number) => (max < 2 ? v.toFixed(2) : String(Math.round(v)));
  const grid = [0, max / 2, max].map((v) => ({ y: round(baseY - (v / max) * plotH), label: tick(v) }));
  return {
    color: items.length > 0 ? itemColor(items[0], 0, CHART_PALETTE) : CHART_PALETTE[0],
    points,
    line,
    area,
    grid
  };
}

// --- flow ----------------------------------------------------------------------------------------

export const FLOW = { boxW: 90, boxH: 38, gap: 28, perRow: 5 } as const;

export interface FlowBox {
  x: number;
  y: number;
  color: string;
  /** One line, or two: the first two words, then the rest. */
  lines: string[];
  label: string;
}

export interface FlowLayout {
  width: number;
  height: number;
  boxes: FlowBox[];
  /** Straight arrows between neighbours in a row. */
  arrows: string[];
  /** Elbow connectors from the end of one row to the start of the next. */
  elbows: string[];
}

/** A step's label on one line when it has one or two words, else on two. */
export function flowLines(label: string): string[] {
  const words = label.trim().split(/\s+/).filter(Boolean);
  if (words.length <= 2) return [cutText(words.join(' '), 13, 14)];
  // Longer labels take two lines; each is cut like a single line so it stays inside the box.
  return [cutText(words.slice(0, 2).join(' '), 13, 14), cutText(words.slice(2).join(' '), 13, 14)];
}

export function flowLayout(items: ChartItem[]): FlowLayout {
  // The value is the step index; sorting is stable, so equal steps keep their order.
  const steps = items
    .map((item, i) => ({ item, i, step: numberOf(item.value) }))
    .sort((a, b) => a.step - b.step || a.i - b.i);
  const { boxW, boxH, gap, perRow } = FLOW;
  const boxes = steps.map(({ item }, pos) => {
    const label = labelOf(item);
    return {
      x: (pos % perRow) * (boxW + gap),
      y: Math.floor(pos / perRow) * (boxH + gap),
      color: itemColor(item, pos, CHART_PALETTE),
      lines: flowLines(label),
      label
    };
  });
  const arrows: string[] = [];
  const elbows: string[] = [];
  for (let pos = 1; pos < boxes.length; pos++) {
    const from = boxes[pos - 1];
    const to = boxes[pos];
    if (pos % perRow !== 0) {
      arrows.push(`M ${from.x + boxW} ${from.y + boxH / 2} L ${to.x} ${to.y + boxH / 2}`);
    } else {
      const midY = from.y + boxH + gap / 2;
      elbows.push(`M ${from.x + boxW / 2} ${from.y + boxH} L ${from.x + boxW / 2} ${midY} L ${to.x + boxW / 2} ${midY} L ${to.x + boxW / 2} ${to.y}`);
    }
  }
  const columns = Math.min(boxes.length, perRow);
  const rows = Math.ceil(boxes.length / perRow);
  return {
    width: columns === 0 ? 0 : columns * boxW + (columns - 1) * gap,
    height: rows === 0 ? 0 : rows * boxH + (rows - 1) * gap,
    boxes,
    arrows,
    elbows
  };
}

// --- bars ----------------------------------------------------------------------------------------

export interface BarRow {
  label: string;
  /** The value as the model wrote it. */
  text: string;
  /** Bar width as a share of the track, 0–1. */
  fraction: number;
  color: string;
}

export function barRows(items: ChartItem[]): BarRow[] {
  const values = items.map((i) => numberOf(i.value));
  const max = Math.max(1, ...values);
  return items.map((item, i) => ({
    label: labelOf(item),
    text: statText(item.value),
    fraction: Math.min(1, Math.max(0, values[i] / max)),
    color: itemColor(item, i, CHART_PALETTE)
  }));
}

import { describe, expect, it } from 'vitest';
import {
  CHART_PALETTE,
  STAT_PALETTE,
  barRows,
  chartKind,
  cutText,
  donutSlices,
  flowLayout,
  flowLines,
  gauge,
  isColorValue,
  itemColor,
  lineChart,
  statText,
  statTiles
} from './chatCharts';

describe('chart kind', () => {
  it.each([
    ['donut', 'donut'],
    ['gauge', 'gauge'],
    ['stat', 'stat'],
    ['line', 'line'],
    ['flow', 'flow'],
    ['bar', 'bar'],
    ['pie', 'bar'],
    ['', 'bar'],
    [undefined, 'bar'],
    ['Gauge', 'bar']
  ])('%j is drawn as %s', (type, kind) => {
    expect(chartKind(type)).toBe(kind);
  });
});

describe('gauge', () => {
  // centre (100, 100), radius 80: the left end is (20, 100), the top (100, 20), the right end (180, 100)
  it.each([
    // value, risk_level, shown, colour, tier, needle
    [130, undefined, 100, '#E8A0BF', 'high', { x: 180, y: 100 }],
    [-5, undefined, 0, '#00D4D4', 'low', { x: 20, y: 100 }],
    [50, undefined, 50, '#C9A961', 'moderate', { x: 100, y: 20 }],
    [66.6, undefined, 67, '#E8A0BF', 'high', null],
    [67, undefined, 67, '#E8A0BF', 'high', null],
    [66, undefined, 66, '#C9A961', 'moderate', null],
    [34, undefined, 34, '#C9A961', 'moderate', null],
    [33.4, undefined, 33, '#00D4D4', 'low', null],
    ['72', undefined, 72, '#E8A0BF', 'high', null],
    ['n/a', undefined, 0, '#00D4D4', 'low', null],
    [90, 'low', 90, '#00D4D4', 'low', null],
    [10, 'high', 10, '#E8A0BF', 'high', null],
    [10, 'Moderate', 10, '#C9A961', 'Moderate', null],
    // an unknown level is shown as the tier, the colour follows the value
    [80, 'elevated', 80, '#E8A0BF', 'elevated', null],
    [80, '', 80, '#E8A0BF', 'high', null]
  ])('value %j, risk level %j → %j, %s, %s', (value, risk_level, shown, color, tier, needle) => {
    const g = gauge({ label: 'APOE risk', value, risk_level }, 100, 100);
    expect(g.value).toBe(shown);
    expect(g.color).toBe(color);
    expect(g.tier).toBe(tier);
    expect(g.label).toBe('APOE RISK');
    if (needle) expect(g.needle).toEqual(needle);
  });

  it('fills from the left end clockwise, never past the half circle', () => {
    expect(gauge({ value: 0 }, 100, 100).arc).toBe('');
    expect(gauge({ value: 25 }, 100, 100).arc).toBe('M 20 100 A 80 80 0 0 1 43.431 43.431');
    expect(gauge({ value: 100 }, 100, 100).arc).toBe('M 20 100 A 80 80 0 0 1 180 100');
    expect(gauge({ value: 100 }, 100, 100).track).toBe('M 20 100 A 80 80 0 0 1 180 100');
  });

  it('draws an empty meter without items', () => {
    const g = gauge(undefined, 100, 100);
    expect([g.value, g.tier, g.label, g.arc]).toEqual([0, 'low', '', '']);
  });
});

describe('stat tiles', () => {
  it.each([
    [1234567, '1,234,567'],
    ['600000', '600,000'],
    [0.42, '0.42'],
    ['CT', 'CT'],
    ['1.5x', '1.5x'],
    [null, '—'],
    [undefined, '—']
  ])('value %j is shown as %s', (value, text) => {
    expect(statText(value)).toBe(text);
  });

  it.each([
    [1, 1],
    [3, 3],
    [7, 3]
  ])('%i tiles take %i columns', (n, columns) => {
    const items = Array.from({ length: n }, (_, i) => ({ label: `s${i}`, value: i }));
    expect(statTiles(items).columns).toBe(columns);
  });

  it('colours from the stat palette by position, or the item', () => {
    const items = Array.from({ length: 8 }, (_, i) => ({ label: `s${i}`, value: i, color: i === 2 ? '#123456' : undefined }));
    const colors = statTiles(items).tiles.map((t) => t.color);
    expect(colors).toEqual([STAT_PALETTE[0], STAT_PALETTE[1], '#123456', STAT_PALETTE[3], STAT_PALETTE[4], STAT_PALETTE[5], STAT_PALETTE[0], STAT_PALETTE[1]]);
  });
});

describe('item colours', () => {
  it.each([
    ['#E8A0BF', true],
    ['#fff', true],
    ['rgb(10, 20, 30)', true],
    ['hsla(180, 50%, 50%, 0.5)', true],
    ['teal', true],
    ['red; background: url(http://example.test/x)', false],
    ['url(http://example.test/x)', false],
    ['expression(alert(1))', false],
    ['', false],
    [42, false]
  ])('%j usable: %s', (value, ok) => {
    expect(isColorValue(value)).toBe(ok);
    expect(itemColor({ color: value }, 7, CHART_PALETTE)).toBe(ok ? value : CHART_PALETTE[1]);
  });
});

describe('line chart', () => {
  // plot area: x 36–308, y 12–82 (320 × 110 less the margins)
  it('spaces points evenly and scales heights to the largest value', () => {
    const c = lineChart([
      { label: 'Jan', value: 0 },
      { label: 'Feb', value: 5 },
      { label: 'Mar', value: 10 }
    ]);
    expect(c.points.map((p) => [p.x, p.y])).toEqual([
      [36, 82],
      [172, 47],
      [308, 12]
    ]);
    expect(c.line).toBe('M 36 82 L 172 47 L 308 12');
    expect(c.area).toBe('M 36 82 L 172 47 L 308 12 L 308 82 L 36 82 Z');
    expect(c.grid).toEqual([
      { y: 82, label: '0' },
      { y: 47, label: '5' },
      { y: 12, label: '10' }
    ]);
  });

  it('centres a single point', () => {
    const c = lineChart([{ label: 'only', value: 3 }]);
    expect(c.points).toHaveLength(1);
    expect(c.points[0].x).toBe(172);
    expect(c.points[0].y).toBe(12);
  });

  it.each([
    // values, grid labels
    [[0.2, 0.5], ['0.00', '0.50', '1.00']], // the maximum is at least 1
    [[1.5, 0.3], ['0.00', '0.75', '1.50']],
    [[2, 1], ['0', '1', '2']],
    [[7, 3], ['0', '4', '7']],
    [[], ['0.00', '0.50', '1.00']]
  ])('values %j give grid labels %j', (values, labels) => {
    expect(lineChart(values.map((value) => ({ value }))).grid.map((g) => g.label)).toEqual(labels);
  });

  it.each([
    ['January', 'January'],
    ['Januaryy', 'Januaryy'],
    ['September', 'Septemb…'],
    ['', '']
  ])('point label %j is shown as %j', (label, shown) => {
    expect(lineChart([{ label, value: 1 }]).points[0].label).toBe(shown);
  });

  it('takes the first item colour for the line and the shading', () => {
    expect(lineChart([{ value: 1, color: '#E8A0BF' }, { value: 2, color: '#00ff00' }]).color).toBe('#E8A0BF');
    expect(lineChart([{ value: 1 }]).color).toBe(CHART_PALETTE[0]);
  });
});

describe('flow', () => {
  it.each([
    ['Absorb', ['Absorb']],
    ['Folate intake', ['Folate intake']],
    ['Methylenetetrahydrofolate', ['Methylenetetr…']],
    ['Fourteen chars', ['Fourteen chars']],
    ['Homocysteine-methionine cycle', ['Homocysteine-…']],
    ['Dietary folate absorbed', ['Dietary folate', 'absorbed']],
    ['Folate in the gut lumen', ['Folate in', 'the gut lumen']],
    ['MTHFR converts 5,10-methylene-THF to 5-methyl-THF', ['MTHFR converts', '5,10-methylen…']]
  ])('label %j on lines %j', (label, lines) => {
    expect(flowLines(label)).toEqual(lines);
  });

  it('sorts by step, five boxes to a row, 28 apart, colours after sorting', () => {
    const items = [7, 2, 1, 4, 3, 6, 5].map((value) => ({ label: `step ${value}`, value }));
    const f = flowLayout(items);
    expect(f.boxes.map((b) => b.label)).toEqual(['step 1', 'step 2', 'step 3', 'step 4', 'step 5', 'step 6', 'step 7']);
    expect(f.boxes.map((b) => [b.x, b.y])).toEqual([
      [0, 0],
      [118, 0],
      [236, 0],
      [354, 0],
      [472, 0],
      [0, 66],
      [118, 66]
    ]);
    expect(f.boxes.map((b) => b.color)).toEqual([...CHART_PALETTE, CHART_PALETTE[0]]);
    expect([f.width, f.height]).toEqual([562, 104]);
    // four arrows in the first row, one in the second; one elbow from box 5 down to box 6
    expect(f.arrows).toHaveLength(5);
    expect(f.arrows[0]).toBe('M 90 19 L 118 19');
    expect(f.elbows).toEqual(['M 517 38 L 517 52 L 45 52 L 45 66']);
  });

  it('keeps equal steps in their order and lays out nothing for no items', () => {
    const f = flowLayout([
      { label: 'b', value: 1 },
      { label: 'a', value: 1 },
      { label: 'first', value: 0 }
    ]);
    expect(f.boxes.map((b) => b.label)).toEqual(['first', 'b', 'a']);
    expect([f.width, f.height]).toEqual([326, 38]);
    expect(flowLayout([])).toEqual({ width: 0, height: 0, boxes: [], arrows: [], elbows: [] });
  });
});

describe('bars', () => {
  it.each([
    // values, widths
    [[10, 5, 0], [1, 0.5, 0]],
    [[0.5, 0.25], [0.5, 0.25]], // the largest value counts as at least 1
    [[-3, 4], [0, 1]],
    [['8', 'x'], [1, 0]]
  ])('values %j give widths %j', (values, widths) => {
    expect(barRows(values.map((value) => ({ label: 'x', value }))).map((r) => r.fraction)).toEqual(widths);
  });

  it('shows label and value, coloured by position', () => {
    const rows = barRows(Array.from({ length: 7 }, (_, i) => ({ label: `g${i}`, value: 1000 * i })));
    expect(rows[3]).toEqual({ label: 'g3', text: '3,000', fraction: 0.5, color: CHART_PALETTE[3] });
    expect(rows[6].color).toBe(CHART_PALETTE[0]);
  });
});

describe('donut', () => {
  it('one slice per item with a value, coloured by the item position', () => {
    const slices = donutSlices(
      [
        { label: 'GG', value: 3 },
        { label: 'AG', value: 0 },
        { label: 'AA', value: 1, color: '#abcdef' },
        { label: 'x', value: 'four' }
      ],
      90,
      84,
      58
    );
    expect(slices.map((s) => [s.label, s.value, s.color])).toEqual([
      ['GG', 3, CHART_PALETTE[0]],
      ['AA', 1, '#abcdef']
    ]);
    expect(slices[0].end).toBeCloseTo(1.5 * Math.PI);
  });
});

describe('cutText', () => {
  it('counts characters, not UTF-16 units', () => {
    expect(cutText('αβγδεζηθι', 7, 8)).toBe('αβγδεζη…');
    expect(cutText('🧬🧬🧬🧬🧬🧬🧬🧬', 7, 8)).toBe('🧬🧬🧬🧬🧬🧬🧬🧬');
  });
});

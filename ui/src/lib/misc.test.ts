import { describe, expect, it } from 'vitest';
import { filterTagVariants, filterTags, showTagFilter } from './tags';
import { domainCounts, notableGenes } from './dashboard';
import { countOf, formatDate, heartbeatLabel, utcClock } from './format';
import { uploadFailureMessage } from './api/client';
import type { TagListEntry, TagVariant } from './api/types';

describe('dashboard domain counts', () => {
  it('sums the whole genome’s gene counts per domain, a gene on two chromosomes included', () => {
    const counts = domainCounts([
      { gene: 'APOE', variant_count: 3 },
      { gene: 'apoe', variant_count: 1 },
      { gene: 'VDR', variant_count: 2 },
      { gene: 'XYZ', variant_count: 9 }
    ]);
    expect(counts.map((c) => [c.domain.key, c.count])).toEqual([
      ['nutrition', 2], ['exercise', 0], ['brain_health', 4], ['longevity', 0], ['pharma', 0], ['immunity', 0]
    ]);
  });

  it('lists the domains’ genes found first, then the others by variant count, not by position', () => {
    const genes = [
      { gene: 'AADACL3', variant_count: 2 },
      { gene: 'ZNF1', variant_count: 30 },
      { gene: 'MTHFR', variant_count: 4 },
      { gene: 'APOE', variant_count: 1 },
      { gene: 'ABC', variant_count: 30 }
    ];
    expect(notableGenes(genes)).toEqual(['MTHFR', 'APOE', 'ABC', 'ZNF1', 'AADACL3']);
  });
});

describe('tag filters', () => {
  const tags = [
    { slug: 'a', label: 'Longevity', description: 'Extended LIFESPAN', gene_count: 1, variant_count: 1 },
    { slug: 'b', label: 'Obesity', description: null, gene_count: 1, variant_count: 0 }
  ] as TagListEntry[];

  it('matches label or description ignoring case', () => {
    expect(filterTags(tags, 'lifespan').map((t) => t.slug)).toEqual(['a']);
    expect(filterTags(tags, 'OBES').map((t) => t.slug)).toEqual(['b']);
    expect(filterTags(tags, '')).toHaveLength(2);
  });

  it('shows the variant filter only above 10 variants', () => {
    expect(showTagFilter(10)).toBe(false);
    expect(showTagFilter(11)).toBe(true);
  });

  it('filters variants by rsid or gene with the lower-cased text', () => {
    const vs = [
      { rsid: 'rs429358', gene: 'APOE' },
      { rsid: 'rs1801133', gene: 'MTHFR' },
      { rsid: 'rs4988235', gene: null }
    ] as TagVariant[];
    expect(filterTagVariants(vs, 'RS4').map((v) => v.rsid)).toEqual(['rs429358', 'rs4988235']);
    expect(filterTagVariants(vs, 'mthf').map((v) => v.rsid)).toEqual(['rs1801133']);
  });
});

describe('formatting', () => {
  it('writes dates as "Mar 5, 2026" from the backend\'s zone-less UTC time', () => {
    expect(formatDate('2026-03-05T12:00:00')).toBe('Mar 5, 2026');
    expect(formatDate('2026-03-05T12:00:00Z')).toBe('Mar 5, 2026');
    expect(formatDate(null)).toBe('—');
    expect(formatDate('garbage')).toBe('—');
  });

  it('shows the UTC clock and the wrapped heartbeat', () => {
    expect(utcClock(new Date(Date.UTC(2026, 0, 1, 3, 4, 5)))).toBe('03:04:05');
    expect(heartbeatLabel(0)).toBe('000');
    expect(heartbeatLabel(999)).toBe('3E7');
    expect(heartbeatLabel(1000)).toBe('000');
  });
});

describe('upload failures', () => {
  it.each([
    [400, JSON.stringify({ detail: 'No valid variants found. Is this a raw-data export?' }), 'No valid variants found. Is this a raw-data export?'],
    [413, JSON.stringify({ detail: 'file too large (>100MB)' }), 'file too large (>100MB)'],
    [413, '<html>too large</html>', 'The file is too large to import.'],
    [502, '', 'The import failed (the service answered HTTP 502).'],
    [422, JSON.stringify({ detail: [{ loc: ['body', 'file'], msg: 'field required' }] }), 'The import failed (the service answered HTTP 422).'],
    [0, '', 'The file could not be sent: the KESTO service did not answer.']
  ])('HTTP %i reads as a sentence', (status, body, message) => {
    expect(uploadFailureMessage(status, body)).toBe(message);
  });
});

describe('counts with their noun', () => {
  it.each([
    [0, '0 genes'],
    [1, '1 gene'],
    [2, '2 genes'],
    [16692, '16,692 genes']
  ])('%i reads %j', (n, text) => {
    expect(countOf(n, 'gene', 'genes')).toBe(text);
  });
});

import { describe, expect, it } from 'vitest';
import { safeUrl, splitMarkers } from './markdown';

describe('citation markers', () => {
  it.each([
    ['plain text', ['plain text']],
    ['[1]', [1]],
    ['APOE [1] and BDNF [12].', ['APOE ', 1, ' and BDNF ', 12, '.']],
    ['[1][2]', [1, 2]],
    ['[x] [ 1] [1a] [] [-1]', ['[x] [ 1] [1a] [] [-1]']],
    ['[[3]]', ['[', 3, ']']],
    ['', []]
  ])('%j → %j', (text, parts) => {
    expect(splitMarkers(text)).toEqual(parts);
  });
});

describe('link targets', () => {
  it.each([
    ['https://www.snpedia.com/index.php/Rs429358', 'https://www.snpedia.com/index.php/Rs429358'],
    ['  http://example.test/a?b=1  ', 'http://example.test/a?b=1'],
    ['HTTPS://PUBMED.NCBI.NLM.NIH.GOV/1/', 'https://pubmed.ncbi.nlm.nih.gov/1/'],
    ['javascript:alert(1)', null],
    ['JaVaScRiPt:alert(1)', null],
    ['java\tscript:alert(1)', null],
    [' javascript:alert(1)', null],
    ['data:text/html,<script>alert(1)</script>', null],
    ['vbscript:msgbox', null],
    ['file:///etc/passwd', null],
    ['kesto://localhost/index.html', null],
    ['/settings', null],
    ['//evil.test/x', null],
    ['#top', null],
    ['', null],
    [null, null],
    [42, null]
  ])('%j → %j', (value, want) => {
    expect(safeUrl(value)).toBe(want);
  });
});

import { describe, expect, it } from 'vitest';
import { askAboutGene, askAboutTag, askAboutVariant, askHref } from './ask';

describe('ask links', () => {
  it.each([
    [askHref(), '/chat'],
    [askHref({ domain: 'pharma' }), '/chat?domain=pharma'],
    [askAboutGene('HLA-B'), '/chat?q=What+do+my+HLA-B+variants+tell+me%3F'],
    [askAboutVariant('rs429358'), '/chat?q=What+does+my+rs429358+genotype+mean%3F'],
    [askAboutTag('Lipid & Fat #1'), '/chat?q=What+do+my+variants+tagged+%23Lipid+%26+Fat+%231+tell+me%3F']
  ])('%s', (href, want) => {
    expect(href).toBe(want);
    // the chat reads back exactly the question that was put in
    const q = new URL(href, 'http://x').searchParams.get('q');
    if (q) expect(decodeURIComponent(want.split('q=')[1].replace(/\+/g, ' '))).toBe(q);
  });
});

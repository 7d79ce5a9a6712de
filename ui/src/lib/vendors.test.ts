import { describe, expect, it } from 'vitest';
import { vendorName } from './vendors';

describe('vendor names', () => {
  it('names every source key the backend stores, and passes unknown ones through', () => {
    const cases: [string | null | undefined, string | null][] = [
      ['23andme', '23andMe'],
      ['ancestrydna', 'AncestryDNA'],
      ['myheritage', 'MyHeritage'],
      ['familytreedna', 'FamilyTreeDNA'],
      ['livingdna', 'LivingDNA'],
      ['vcf', 'VCF file'],
      ['reference', 'reference genome'],
      ['somethingnew', 'somethingnew'],
      ['', null],
      [null, null],
      [undefined, null]
    ];
    for (const [key, name] of cases) expect(vendorName(key), String(key)).toBe(name);
  });
});

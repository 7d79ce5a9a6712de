// The raw-data files the import takes, and how the screens name where a genome came from.

/** The chooser's filter: the exports as the testing services deliver them, zipped or not. */
export const IMPORT_ACCEPT = [
  '.txt',
  '.tsv',
  '.23andme',
  '.csv',
  '.vcf',
  '.zip',
  '.gz',
  'text/plain',
  'text/csv',
  'text/tab-separated-values',
  'text/x-vcf',
  'application/zip',
  'application/x-zip-compressed',
  'application/gzip',
  'application/x-gzip'
].join(',');

const VENDOR_NAMES: Record<string, string> = {
  '23andme': '23andMe',
  ancestrydna: 'AncestryDNA',
  myheritage: 'MyHeritage',
  familytreedna: 'FamilyTreeDNA',
  livingdna: 'LivingDNA',
  vcf: 'VCF file',
  reference: 'reference genome'
};

/** The stored source key as people know it ("myheritage" -> "MyHeritage"); an unknown key as it is. */
export function vendorName(source: string | null | undefined): string | null {
  if (!source) return null;
  return VENDOR_NAMES[source] ?? source;
}

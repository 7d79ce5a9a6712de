// Addresses outside the application. They open in the user's browser: a plain browser gets a new
// tab, and the desktop shell hands them to the desktop's default browser.

export function snpediaUrl(rsid: string): string {
  const id = rsid.trim();
  const page = id.charAt(0).toUpperCase() + id.slice(1).toLowerCase();
  return `https://www.snpedia.com/index.php/${encodeURIComponent(page)}`;
}

export function ncbiGeneSearchUrl(symbol: string): string {
  const term = `${symbol.trim()}[Gene Name] AND Homo sapiens[Organism]`;
  return `https://www.ncbi.nlm.nih.gov/gene/?term=${encodeURIComponent(term)}`;
}

export function dbsnpUrl(rsid: string): string {
  return `https://www.ncbi.nlm.nih.gov/snp/${encodeURIComponent(rsid.trim().toLowerCase())}`;
}

// What the dashboard derives from the gene list of the whole genome (GET /genes: every gene that
// carries at least one of the user's variants, with its count) — the same source the domain
// screens count from, so the ring and every domain screen agree.

import type { GeneListEntry } from './api/types';
import { HEALTH_DOMAINS, type HealthDomain } from './domains';

export interface DomainCount {
  domain: HealthDomain;
  count: number;
}

type GeneCount = Pick<GeneListEntry, 'gene' | 'variant_count'>;

/** Variants per gene symbol (upper-cased); a gene listed on several chromosomes is summed. */
function countsBySymbol(genes: readonly GeneCount[]): Map<string, number> {
  const perGene = new Map<string, number>();
  for (const g of genes) {
    if (!g.gene) continue;
    const symbol = g.gene.toUpperCase();
    perGene.set(symbol, (perGene.get(symbol) ?? 0) + g.variant_count);
  }
  return perGene;
}

/** Variants per health domain, in domain order; a variant counts once for every domain listing its gene. */
export function domainCounts(genes: readonly GeneCount[]): DomainCount[] {
  const perGene = countsBySymbol(genes);
  return HEALTH_DOMAINS.map((domain) => ({
    domain,
    count: domain.genes.reduce((sum, g) => sum + (perGene.get(g) ?? 0), 0)
  }));
}

export const NOTABLE_GENES_SHOWN = 40;

/**
 * The genes to show as notable: first the health domains' genes found in the genome (in domain
 * order), then every other gene by its number of variants (most first, then by name).
 */
export function notableGenes(genes: readonly GeneCount[]): string[] {
  const perGene = countsBySymbol(genes);
  const domainGenes = [...new Set(HEALTH_DOMAINS.flatMap((d) => d.genes))].filter((g) => perGene.has(g));
  const inDomains = new Set(domainGenes);
  const others = [...perGene.entries()]
    .filter(([g]) => !inDomains.has(g))
    .sort(([a, na], [b, nb]) => nb - na || (a < b ? -1 : a > b ? 1 : 0))
    .map(([g]) => g);
  return [...domainGenes, ...others];
}

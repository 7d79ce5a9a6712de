// What the dashboard derives from the annotated variant list.

import type { EnrichedVariant } from './api/types';
import { HEALTH_DOMAINS, type HealthDomain } from './domains';

export interface DomainCount {
  domain: HealthDomain;
  count: number;
}

/** Variants per health domain, in domain order; a variant counts once for every domain listing its gene. */
export function domainCounts(variants: readonly Pick<EnrichedVariant, 'gene'>[]): DomainCount[] {
  const perGene = new Map<string, number>();
  for (const v of variants) {
    if (!v.gene) continue;
    const symbol = v.gene.toUpperCase();
    perGene.set(symbol, (perGene.get(symbol) ?? 0) + 1);
  }
  return HEALTH_DOMAINS.map((domain) => ({
    domain,
    count: domain.genes.reduce((sum, g) => sum + (perGene.get(g) ?? 0), 0)
  }));
}

export const NOTABLE_GENES_SHOWN = 40;

/** The distinct genes of the list, in order of first appearance. */
export function distinctGenes(variants: readonly Pick<EnrichedVariant, 'gene'>[]): string[] {
  const seen = new Set<string>();
  const out: string[] = [];
  for (const v of variants) {
    if (v.gene && !seen.has(v.gene)) {
      seen.add(v.gene);
      out.push(v.gene);
    }
  }
  return out;
}

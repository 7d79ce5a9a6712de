// The figures of the health-domain screen, from the five gene answers (null for a gene whose
// request failed).

import type { GeneDetail, GeneVariant } from './api/types';
import type { HealthDomain } from './domains';

export interface DomainGene {
  symbol: string;
  detail: GeneDetail | null;
  count: number;
}

export interface DomainFigures {
  genes: DomainGene[];
  total: number;
  covered: number;
  /** "—" when no gene is covered, otherwise total / covered rounded. */
  average: string;
  largest: number;
  coverage: number;
  percentage: number;
  variants: (GeneVariant & { gene: string })[];
}

export function domainFigures(
  domain: Pick<HealthDomain, 'genes'>,
  details: readonly (GeneDetail | null)[]
): DomainFigures {
  const genes = domain.genes.map((symbol, i) => {
    const detail = details[i] ?? null;
    return { symbol, detail, count: detail?.variants?.length ?? 0 };
  });
  const total = genes.reduce((sum, g) => sum + g.count, 0);
  const covered = genes.filter((g) => g.count > 0).length;
  const coverage = domain.genes.length > 0 ? covered / domain.genes.length : 0;
  const variants = genes
    .flatMap((g) => (g.detail?.variants ?? []).map((v) => ({ ...v, gene: g.symbol })))
    .sort((a, b) => a.position - b.position);
  return {
    genes,
    total,
    covered,
    average: covered === 0 ? '—' : String(Math.round(total / covered)),
    largest: Math.max(1, ...genes.map((g) => g.count)),
    coverage,
    percentage: Math.round(coverage * 100),
    variants
  };
}

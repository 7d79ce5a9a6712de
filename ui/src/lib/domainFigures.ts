// The figures of the health-domain screen, from the five gene answers (null for a gene whose
// request failed) and the whole genome's gene list (variants per gene symbol), so that a gene the
// gene index does not know still counts its variants, exactly as the dashboard counts them.

import type { GeneDetail, GeneVariant } from './api/types';
import type { HealthDomain } from './domains';

export interface DomainGene {
  symbol: string;
  detail: GeneDetail | null;
  count: number;
  /** indexed: the gene index knows it; not-indexed: the index does not (its variants still count). */
  status: 'indexed' | 'not-indexed' | 'failed';
}

/** What one gene request gave: the gene, or the status it failed with (0 when unreachable). */
export type GeneAnswer = GeneDetail | { failed: number } | null;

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
  answers: readonly GeneAnswer[],
  listed: ReadonlyMap<string, number> = new Map()
): DomainFigures {
  const genes = domain.genes.map((symbol, i): DomainGene => {
    const answer = answers[i] ?? null;
    if (answer && 'gene' in answer) {
      return { symbol, detail: answer, count: answer.variants?.length ?? 0, status: 'indexed' };
    }
    const status = answer && answer.failed === 404 ? 'not-indexed' : 'failed';
    return { symbol, detail: null, count: listed.get(symbol) ?? 0, status };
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

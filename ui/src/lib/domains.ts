// The six health domains shared by the dashboard, the domain screen and the chat. Their keys are
// the backend's specialist keys.

export interface HealthDomain {
  key: string;
  name: string;
  short: string;
  color: string;
  genes: readonly string[];
  tagline: string;
  description: string;
}

export const HEALTH_DOMAINS: readonly HealthDomain[] = [
  {
    key: 'nutrition',
    name: 'Nutrition & Metabolism',
    short: 'Nutrition',
    color: '#00D4D4',
    genes: ['MTHFR', 'MCM6', 'FTO', 'TCF7L2', 'VDR'],
    tagline: 'How your genome shapes nutrient metabolism and dietary response.',
    description:
      "These five genes govern methylation capacity (MTHFR), lactase persistence (MCM6), energy-balance regulation (FTO), type-2 diabetes risk (TCF7L2), and vitamin-D receptor sensitivity (VDR). Together they form the core of nutrigenomics — the science of how specific DNA variants modify the body's response to food."
  },
  {
    key: 'exercise',
    name: 'Exercise & Performance',
    short: 'Exercise',
    color: '#7FFFD4',
    genes: ['ACE', 'ACTN3', 'PPARGC1A', 'AMPD1', 'COL5A1'],
    tagline: 'Genetic factors shaping strength, endurance, and injury risk.',
    description:
      'ACE controls blood-pressure adaptation and VO2max response; ACTN3 (the "speed gene") distinguishes fast-twitch power athletes; PPARGC1A drives mitochondrial biogenesis and aerobic adaptation; AMPD1 affects ATP recycling in muscle; COL5A1 influences tendon and ligament stiffness and injury susceptibility.'
  },
  {
    key: 'brain_health',
    name: 'Brain Health',
    short: 'Brain',
    color: '#C9A961',
    genes: ['APOE', 'BDNF', 'COMT', 'DRD2', 'MAOA'],
    tagline: 'Neurological resilience, cognition, and neurotransmitter regulation.',
    description:
      "APOE e4 is the strongest common genetic risk factor for Alzheimer's disease; BDNF Val66Met shapes synaptic plasticity and memory consolidation; COMT Val158Met regulates prefrontal dopamine and pain sensitivity; DRD2 variants modulate reward circuitry and addiction risk; MAOA low-activity alleles affect stress response under adversity."
  },
  {
    key: 'longevity',
    name: 'Longevity & Ageing',
    short: 'Longevity',
    color: '#A78BFA',
    genes: ['FOXO3', 'KLOTHO', 'TERT', 'TERC', 'SIRT1'],
    tagline: 'Variants associated with lifespan, telomere maintenance, and cellular repair.',
    description:
      'FOXO3 is the most replicated human longevity locus in centenarian GWAS; KLOTHO-VS heterozygosity correlates with better cognition and longer lifespan; TERT and TERC encode the telomerase enzyme that maintains chromosome ends; SIRT1 modulates caloric-restriction-like pathways and mitochondrial efficiency.'
  },
  {
    key: 'pharma',
    name: 'Pharmacogenomics',
    short: 'Pharma',
    color: '#F472B6',
    genes: ['CYP2C19', 'CYP2D6', 'VKORC1', 'TPMT', 'DPYD'],
    tagline: 'Drug metabolism variants that determine dose, efficacy, and toxicity.',
    description:
      'CYP2C19 and CYP2D6 together metabolise roughly 40% of all prescribed drugs; VKORC1 sets warfarin anticoagulant sensitivity; TPMT activity determines safe dosing of thiopurine immunosuppressants like azathioprine; DPYD deficiency causes life-threatening toxicity to fluorouracil chemotherapy. These genes underpin clinical PGx testing.'
  },
  {
    key: 'immunity',
    name: 'Immunity & Inflammation',
    short: 'Immunity',
    color: '#FBBF24',
    genes: ['HLA-B', 'IFNL3', 'IFNL4', 'IL6', 'TLR4'],
    tagline: 'Immune recognition, antiviral response, and inflammatory baseline.',
    description:
      'HLA-B alleles determine drug-hypersensitivity risk (abacavir, carbamazepine) and antigen-presentation specificity; IFNL3/4 variants govern innate interferon response to viral infection; IL-6 -174G/C shapes baseline inflammation and cardiovascular risk; TLR4 polymorphisms modulate pattern-recognition of bacterial lipopolysaccharide.'
  }
];

export function domainByKey(key: string): HealthDomain | undefined {
  return HEALTH_DOMAINS.find((d) => d.key === key);
}

/** The first domain that lists the gene (symbols compared upper-cased), if any. */
export function domainOfGene(gene: string | null | undefined): HealthDomain | undefined {
  if (!gene) return undefined;
  const symbol = gene.toUpperCase();
  return HEALTH_DOMAINS.find((d) => d.genes.includes(symbol));
}

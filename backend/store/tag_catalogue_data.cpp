// The curated tag catalogue: 25 trait and topic tags, their genes and their markers, compiled
// from public sources (GWAS studies, SNPedia, ClinVar and the literature).
#include "store/tag_catalogue.h"

namespace kesto::store {
// The slug is the key: seed_tags inserts a row only when its slug is not stored yet, and the link
// lists below repeat the slug to name their tag. Spell it exactly as here: the slug
// "insulin-signaling" has one l where its label "Insulin Signalling" has two. Renaming a slug adds
// a second tag to a store already seeded and leaves the old one there, and an edited label or
// description reaches only stores that lack the slug. The insulin-signaling description holds
// non-ASCII dashes, so this source must stay UTF-8, the encoding the SQLite code binds text with.
const std::vector<TagEntry>& tag_entries() {
  static const std::vector<TagEntry> entries = {
      {"longevity", "Longevity", "Genetic variants and genes associated with extended lifespan in human populations"},
      {"centenarians", "Centenarians", "Variants replicated in centenarian genome-wide association studies"},
      {"lifespan", "Lifespan", "Quantitative effects on human lifespan or healthy ageing"},
      {"autophagy", "Autophagy", "Cellular self-cleaning pathway; recycles damaged organelles and proteins"},
      {"antioxidant-capacity", "Antioxidant Capacity", "Enzymatic and non-enzymatic defence against reactive oxygen species"},
      {"oxidative-stress", "Oxidative Stress", "ROS-driven cellular damage linked to ageing and chronic disease"},
      {"mitochondrial-function", "Mitochondrial Function", "ATP production, mitochondrial biogenesis, and quality control"},
      {"caloric-restriction", "Caloric Restriction", "Metabolic pathways activated by reduced caloric intake or fasting"},
      {"telomere-length", "Telomere Length", "Maintenance and regulation of protective chromosome end-caps"},
      {"inflammation", "Inflammation", "Pro- and anti-inflammatory signalling; chronic low-grade inflammation in ageing"},
      {"cardiovascular-risk", "Cardiovascular Risk", "Variants influencing heart disease, stroke, and blood-pressure phenotypes"},
      {"lipid-metabolism", "Lipid Metabolism", "Cholesterol transport, triglyceride handling, and lipoprotein biology"},
      {"glucose-metabolism", "Glucose Metabolism", "Insulin sensitivity, beta-cell function, and type-2 diabetes risk"},
      {"insulin-signaling", "Insulin Signalling", "PI3K–AKT–FOXO axis, IGF-1 receptor pathway, and mTOR integration"},
      {"dna-repair", "DNA Repair", "Homologous recombination, NHEJ, BER, and mismatch-repair genes"},
      {"cancer-risk", "Cancer Risk", "Variants that alter susceptibility to malignant transformation"},
      {"pharmacogenomics", "Pharmacogenomics", "Drug metabolism, transporter, and target variants that affect drug response"},
      {"neuroplasticity", "Neuroplasticity", "Synaptic remodelling, BDNF signalling, and structural brain plasticity"},
      {"cognitive-function", "Cognitive Function", "Memory, executive function, and neurotransmitter balance"},
      {"muscle-performance", "Muscle Performance", "Fast/slow-twitch fibre composition, tendon strength, and exercise genetics"},
      {"immune-response", "Immune Response", "Innate and adaptive immunity; HLA alleles and interferon signalling"},
      {"circadian-rhythm", "Circadian Rhythm", "Molecular clock genes governing sleep-wake cycles and metabolic timing"},
      {"methylation", "Methylation", "One-carbon cycle, folate metabolism, and epigenetic DNA methylation"},
      {"obesity", "Obesity", "Common variants influencing body mass index and adipogenesis"},
      {"lactase-persistence", "Lactase Persistence", "Regulatory variants that maintain adult lactase (LCT) expression"},
  };
  // The static vector is built on the first call, with C++ guarding that step against concurrent
  // callers, and lives until the program ends. Callers get a const reference, so a call copies
  // nothing, and the pointers inside refer to string literals. A new tag also raises the 25
  // expected in tag_catalogue_test.cpp.
  return entries;
}

// One entry per tag, in the order of tag_entries, joining the tag's slug to its gene symbols.
// seed_tags writes one gene_tag row for each pair, so a gene belongs to as many tags as lists name
// it: APOE stands under longevity, cardiovascular-risk, lipid-metabolism and cognitive-function
// and gives four rows. The key is gene plus slug, so a symbol repeated within one list would add
// nothing. Symbols are compared as text: KLOTHO and KL, listed side by side, are two genes to the
// store and both count.
const std::vector<TagLinks>& gene_links() {
  static const std::vector<TagLinks> links = {
      {"longevity", {"FOXO3", "FOXO1", "FOXO4", "KLOTHO", "KL", "TERT", "TERC", "CETP", "APOC3", "IGF1", "IGF1R", "IGF2", "IGFBP3", "GHR", "TP53", "SIRT1", "SIRT3", "SIRT5", "SIRT6", "SIRT7", "MTOR", "AKT1", "PRKAA1", "PRKAA2", "ATG7", "BECN1", "SOD2", "NFE2L2", "PON1", "PPARGC1A", "MT-ND1", "IL6", "TNF", "IL10", "NLRP3", "APOE", "APOA1", "APOC1", "NOS3", "ARNTL", "DNMT1"}},
      {"centenarians", {"FOXO3"}},
      {"lifespan", {"FOXO3", "KLOTHO", "KL", "IGF1", "IGF1R"}},
      {"autophagy", {"FOXO3", "FOXO1", "FOXO4", "TP53", "SIRT1", "MTOR", "RPTOR", "RICTOR", "PRKAA1", "PRKAA2", "PRKAB1", "PRKAB2", "PRKAG1", "PRKAG2", "PRKAG3", "ATG5", "ATG7", "ATG12", "ATG16L1", "ATG14", "BECN1", "ULK1", "ULK2", "SQSTM1", "NBR1", "MAP1LC3A", "MAP1LC3B", "LAMP1", "LAMP2"}},
      {"antioxidant-capacity", {"SOD1", "SOD2", "SOD3", "CAT", "GPX1", "GPX3", "GPX4", "NFE2L2", "KEAP1", "TXNRD1", "TXNRD2", "TXN", "TXN2", "PRDX1", "PRDX2", "PRDX3", "PRDX5", "PRDX6", "PON1", "PON2", "PON3", "GSR", "GSTM1", "GSTT1", "GSTP1"}},
      {"oxidative-stress", {"KLOTHO", "KL", "SOD1", "SOD2", "SOD3", "CAT", "GPX1", "GPX3", "GPX4", "NFE2L2", "KEAP1", "TXNRD1", "TXNRD2", "TXN", "TXN2", "PRDX1", "PRDX2", "PRDX3", "PRDX5", "PRDX6", "GSR", "GSTM1", "GSTT1", "GSTP1", "OGG1", "NEIL1"}},
      {"mitochondrial-function", {"SIRT1", "SIRT3", "SIRT5", "SOD2", "TXNRD2", "TXN2", "PRDX3", "PPARGC1A", "PPARGC1B", "PPARA", "TFAM", "NRF1", "MT-ND1", "MT-CO1"}},
      {"caloric-restriction", {"SIRT1", "SIRT3", "MTOR", "RPTOR", "PRKAA1", "PRKAA2", "PRKAB1", "PRKAB2", "PRKAG1", "PRKAG2", "PRKAG3", "ULK1", "PPARGC1A", "PPARA"}},
      {"telomere-length", {"TERT", "TERC", "TINF2", "ACD", "POT1", "WRAP53", "OBFC1", "RTEL1", "SIRT6"}},
      {"inflammation", {"ATG16L1", "SQSTM1", "NFE2L2", "IL6", "TNF", "IL1B", "IL10", "IL18", "CRP", "NLRP3", "IL6R", "LEP", "LEPR", "HLA-DRB1", "VDR", "CYP27B1", "GC"}},
      {"cardiovascular-risk", {"CETP", "APOC3", "PRKAG2", "SOD3", "GPX3", "PON1", "PON2", "PON3", "IL6", "IL1B", "IL18", "CRP", "IL6R", "APOE", "APOB", "APOA1", "APOA5", "LIPC", "LPL", "LIPG", "PCSK9", "LDLR", "ACE", "AGT", "AGTR1", "NOS3", "F5", "F2", "ADIPOQ", "VKORC1", "CCR2", "MTHFR", "CBS"}},
      {"lipid-metabolism", {"CETP", "APOC3", "PON1", "PPARA", "APOE", "APOB", "APOA1", "APOA2", "APOA5", "APOC1", "APOC2", "LIPC", "LPL", "LIPG", "PCSK9", "LDLR", "SLCO1B1", "ACSL1"}},
      {"glucose-metabolism", {"AKT2", "PRKAA1", "PRKAA2", "TCF7L2", "KCNJ11", "ABCC8", "FTO", "ADIPOQ"}},
      {"insulin-signaling", {"FOXO3", "FOXO1", "FOXO4", "KLOTHO", "KL", "IGF1", "IGF1R", "IGF2", "IGFBP3", "GHR", "MTOR", "RPTOR", "RICTOR", "AKT1", "AKT2", "PIK3CA", "LEPR", "ADIPOQ"}},
      {"dna-repair", {"WRAP53", "RTEL1", "TP53", "SIRT6", "SIRT7", "BRCA1", "BRCA2", "ATM", "CHEK2", "PALB2", "RAD51", "MLH1", "MSH2", "MSH6", "MUTYH", "XRCC1", "XRCC3", "OGG1", "NEIL1", "TIMELESS"}},
      {"cancer-risk", {"TERT", "TERC", "POT1", "IGF1", "TP53", "MTOR", "AKT1", "PIK3CA", "BECN1", "SQSTM1", "GSTM1", "GSTT1", "BRCA1", "BRCA2", "ATM", "CHEK2", "PALB2", "RAD51", "MLH1", "MSH2", "MSH6", "MUTYH", "XRCC1", "XRCC3", "CYP1A1", "CYP1B1", "NAT2", "DNMT1", "DNMT3A", "DNMT3B", "TET2", "VDR"}},
      {"pharmacogenomics", {"GSTP1", "F2", "KCNJ11", "ABCC8", "CYP2D6", "CYP2C19", "CYP2C9", "CYP3A4", "CYP3A5", "CYP1A1", "CYP1A2", "CYP1B1", "VKORC1", "TPMT", "DPYD", "UGT1A1", "SLCO1B1", "ABCB1", "ABCG2", "NAT2", "DRD2", "MAOB", "HTR2A", "OPRM1", "HLA-B", "HLA-C", "IFNL3"}},
      {"neuroplasticity", {"COMT", "BDNF", "MAOA", "SLC6A4"}},
      {"cognitive-function", {"APOE", "COMT", "BDNF", "DRD2", "DRD4", "MAOA", "MAOB", "SLC6A4", "HTR2A", "OPRM1"}},
      {"muscle-performance", {"PPARGC1A", "PPARGC1B", "ACE", "ACTN3", "AMPD1", "COL5A1", "COL1A1", "MSTN", "ACSL1"}},
      {"immune-response", {"IL10", "HLA-B", "HLA-C", "HLA-DRB1", "IFNL3", "IFNL4", "CCR5", "CCR2", "VDR", "CYP27B1"}},
      {"circadian-rhythm", {"CLOCK", "ARNTL", "PER1", "PER2", "PER3", "CRY1", "CRY2", "TIMELESS"}},
      {"methylation", {"MTHFR", "MTR", "MTRR", "BHMT", "CBS", "DNMT1", "DNMT3A", "DNMT3B", "TET2"}},
      {"obesity", {"APOA2", "FTO", "MC4R", "LEP", "LEPR"}},
      {"lactase-persistence", {"MCM6", "LCT"}},
  };
  // The lists add up to 394 pairs, from 41 for longevity down to 1 for centenarians, with no
  // symbol repeated inside a list; the test checks the stored total. Dropping a symbol here does
  // not take its row out of a store seeded earlier, since seeding only inserts; such a row needs
  // its own delete.
  return links;
}

// The same shape as gene_links, with marker identifiers as items; each pair becomes one
// variant_tag row keyed by rsid and slug. Nothing is derived from the gene lists or from a broader
// tag: the six centenarians markers are written out again under longevity, and a marker meant for
// two tags has to stand in both lists. For instance, rs4880 is under antioxidant-capacity,
// oxidative-stress and mitochondrial-function and so gives three rows. A slug without a match in
// tag_entries would name a tag that seeding does not create.
const std::vector<TagLinks>& marker_links() {
  static const std::vector<TagLinks> links = {
      {"longevity", {"rs2802292", "rs13217795", "rs2764264", "rs1935949", "rs4946936", "rs2153960", "rs429358", "rs7412", "rs5882", "rs662", "rs35652124", "rs3825075", "rs2536", "rs2736100", "rs9536314", "rs9527025", "rs35767", "rs1800795", "rs1800629", "rs1800896", "rs8192678", "rs5128", "rs1042522"}},
      {"centenarians", {"rs2802292", "rs13217795", "rs2764264", "rs1935949", "rs4946936", "rs2153960"}},
      {"lifespan", {"rs2802292", "rs9536314", "rs9527025", "rs35767"}},
      {"autophagy", {"rs2536", "rs11218564", "rs2241880"}},
      {"antioxidant-capacity", {"rs4880", "rs1001179", "rs1050450", "rs662", "rs854560", "rs35652124"}},
      {"oxidative-stress", {"rs4880", "rs1001179", "rs1050450", "rs35652124"}},
      {"mitochondrial-function", {"rs4880", "rs3825075", "rs8192678"}},
      {"caloric-restriction", {"rs3825075"}},
      {"telomere-length", {"rs2736100", "rs7726159"}},
      {"inflammation", {"rs2241880", "rs1800795", "rs1800629", "rs1800896", "rs2228570", "rs1544410"}},
      {"cardiovascular-risk", {"rs429358", "rs7412", "rs5882", "rs1800775", "rs662", "rs854560", "rs1800795", "rs4646994", "rs1799752", "rs1801133", "rs1801131", "rs9923231", "rs1799983", "rs2070744", "rs11591147", "rs562556"}},
      {"lipid-metabolism", {"rs429358", "rs7412", "rs5882", "rs1800775", "rs4149056", "rs5128", "rs11591147", "rs562556"}},
      {"glucose-metabolism", {"rs9939609", "rs1421085", "rs7903146", "rs12255372"}},
      {"insulin-signaling", {"rs35767"}},
      {"dna-repair", {"rs80357906", "rs1042522"}},
      {"cancer-risk", {"rs2736100", "rs7726159", "rs80357906", "rs2228570", "rs1042522"}},
      {"pharmacogenomics", {"rs9923231", "rs4244285", "rs3892097", "rs4149056", "rs12979860"}},
      {"neuroplasticity", {"rs4680", "rs6265"}},
      {"cognitive-function", {"rs429358", "rs7412", "rs9536314", "rs4680", "rs6265"}},
      {"muscle-performance", {"rs4646994", "rs1799752", "rs1815739", "rs8192678"}},
      {"immune-response", {"rs2241880", "rs1800896", "rs12979860", "rs2228570", "rs1544410"}},
      {"circadian-rhythm", {"rs1801260", "rs57875989"}},
      {"methylation", {"rs1801133", "rs1801131"}},
      {"obesity", {"rs9939609", "rs1421085"}},
      {"lactase-persistence", {"rs4988235", "rs182549"}},
  };
  // The lists hold 123 pairs, from 23 for longevity down to 1 each for caloric-restriction and
  // insulin-signaling. seed_tags lower-cases an identifier before binding it, so "RS662" and
  // "rs662" in one list would meet on the same key and the second would be skipped. Adding a pair
  // means raising the 123 in the test, and the 23 as well if it goes under longevity.
  return links;
}

}  // namespace kesto::store

-- Every table of the record model, created where missing after the revisions ran. Existing
-- tables are not altered. The tag tables come from here only.
CREATE TABLE IF NOT EXISTS genome_meta (
  id INTEGER PRIMARY KEY,
  filename TEXT NOT NULL,
  total_variants INTEGER NOT NULL,
  build TEXT NOT NULL DEFAULT 'GRCh37',
  uploaded_at TIMESTAMP NOT NULL
);
CREATE TABLE IF NOT EXISTS genome (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  user_id TEXT NOT NULL DEFAULT 'local',
  label TEXT NOT NULL DEFAULT '',
  filename TEXT NOT NULL,
  total_variants INTEGER NOT NULL,
  build TEXT NOT NULL DEFAULT 'GRCh37',
  source TEXT NOT NULL DEFAULT '23andme',
  uploaded_at TIMESTAMP NOT NULL
);
CREATE INDEX IF NOT EXISTS ix_genome_user_id ON genome (user_id);
CREATE TABLE IF NOT EXISTS variant (
  rsid TEXT NOT NULL,
  chrom TEXT NOT NULL,
  position INTEGER NOT NULL,
  genotype TEXT NOT NULL,
  gene TEXT,
  genome_id INTEGER NOT NULL REFERENCES genome (id) ON DELETE CASCADE,
  PRIMARY KEY (rsid, genome_id)
);
CREATE INDEX IF NOT EXISTS ix_variant_rsid ON variant (rsid);
CREATE INDEX IF NOT EXISTS ix_variant_chrom ON variant (chrom);
CREATE INDEX IF NOT EXISTS ix_variant_gene ON variant (gene);
CREATE INDEX IF NOT EXISTS ix_variant_genome_id ON variant (genome_id);
CREATE INDEX IF NOT EXISTS ix_variant_genome_order ON variant (genome_id, chrom, position, gene);
CREATE TABLE IF NOT EXISTS enrichment (
  rsid TEXT NOT NULL,
  source TEXT NOT NULL,
  payload_json TEXT NOT NULL,
  fetched_at TIMESTAMP NOT NULL,
  PRIMARY KEY (rsid, source)
);
CREATE TABLE IF NOT EXISTS snpedia_lookup (
  user_id TEXT NOT NULL,
  rsid TEXT NOT NULL,
  looked_up_at TIMESTAMP NOT NULL,
  PRIMARY KEY (user_id, rsid)
);
CREATE TABLE IF NOT EXISTS user_state (
  user_id TEXT NOT NULL PRIMARY KEY,
  llm_provider TEXT NOT NULL DEFAULT 'anthropic',
  llm_api_key TEXT,
  llm_model TEXT,
  updated_at TIMESTAMP NOT NULL
);
CREATE TABLE IF NOT EXISTS tag (
  slug TEXT NOT NULL PRIMARY KEY,
  label TEXT NOT NULL,
  description TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS gene_tag (
  gene TEXT NOT NULL,
  tag_slug TEXT NOT NULL,
  PRIMARY KEY (gene, tag_slug)
);
CREATE INDEX IF NOT EXISTS ix_gene_tag_gene ON gene_tag (gene);
CREATE INDEX IF NOT EXISTS ix_gene_tag_tag_slug ON gene_tag (tag_slug);
CREATE TABLE IF NOT EXISTS variant_tag (
  rsid TEXT NOT NULL,
  tag_slug TEXT NOT NULL,
  PRIMARY KEY (rsid, tag_slug)
);
CREATE INDEX IF NOT EXISTS ix_variant_tag_rsid ON variant_tag (rsid);
CREATE INDEX IF NOT EXISTS ix_variant_tag_tag_slug ON variant_tag (tag_slug);

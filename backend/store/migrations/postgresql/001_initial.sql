-- Initial schema: one genome per store.
CREATE TABLE genome_meta (
  id BIGSERIAL PRIMARY KEY,
  filename TEXT NOT NULL,
  total_variants BIGINT NOT NULL,
  build TEXT NOT NULL DEFAULT 'GRCh37',
  uploaded_at TIMESTAMP WITHOUT TIME ZONE NOT NULL
);
CREATE TABLE variant (
  rsid TEXT NOT NULL PRIMARY KEY,
  chrom TEXT NOT NULL,
  position BIGINT NOT NULL,
  genotype TEXT NOT NULL,
  gene TEXT
);
CREATE INDEX ix_variant_rsid ON variant (rsid);
CREATE INDEX ix_variant_chrom ON variant (chrom);
CREATE INDEX ix_variant_gene ON variant (gene);
CREATE TABLE enrichment (
  rsid TEXT NOT NULL,
  source TEXT NOT NULL,
  payload_json TEXT NOT NULL,
  fetched_at TIMESTAMP WITHOUT TIME ZONE NOT NULL,
  PRIMARY KEY (rsid, source)
);

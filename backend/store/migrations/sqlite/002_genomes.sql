-- Several genomes per store: the genome table, and variant rows keyed by (rsid, genome_id).
-- The single genome of a one-genome store (genome_meta) is carried over as the local user's.
-- A store from before revisions may already hold tables that older versions created at start
-- (the genome table among them), so nothing here assumes they are missing.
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
INSERT OR IGNORE INTO genome (id, user_id, label, filename, total_variants, build, source, uploaded_at)
  SELECT id, 'local', '', filename, total_variants, build, '23andme', uploaded_at
  FROM genome_meta ORDER BY id DESC LIMIT 1;
-- Variants without a genome_meta row still get a genome to belong to.
INSERT INTO genome (user_id, label, filename, total_variants, build, source, uploaded_at)
  SELECT 'local', '', 'unknown.txt', (SELECT count(*) FROM variant), 'GRCh37', '23andme',
         strftime('%Y-%m-%dT%H:%M:%f', 'now')
  WHERE NOT EXISTS (SELECT 1 FROM genome) AND EXISTS (SELECT 1 FROM variant);
CREATE TABLE variant_v2 (
  rsid TEXT NOT NULL,
  chrom TEXT NOT NULL,
  position INTEGER NOT NULL,
  genotype TEXT NOT NULL,
  gene TEXT,
  genome_id INTEGER NOT NULL REFERENCES genome (id) ON DELETE CASCADE,
  PRIMARY KEY (rsid, genome_id)
);
INSERT INTO variant_v2 (rsid, chrom, position, genotype, gene, genome_id)
  SELECT rsid, chrom, position, genotype, gene, (SELECT max(id) FROM genome) FROM variant;
DROP TABLE variant;
ALTER TABLE variant_v2 RENAME TO variant;
CREATE INDEX IF NOT EXISTS ix_variant_rsid ON variant (rsid);
CREATE INDEX IF NOT EXISTS ix_variant_chrom ON variant (chrom);
CREATE INDEX IF NOT EXISTS ix_variant_gene ON variant (gene);
CREATE INDEX IF NOT EXISTS ix_variant_genome_id ON variant (genome_id);
-- Listing a genome page by page in (chrom, position) order, and counting per chromosome, walk
-- this index instead of sorting the genome; the gene in it lets the gene and annotated-only
-- filters skip non-matching rows without reading them from the table.
CREATE INDEX IF NOT EXISTS ix_variant_genome_order ON variant (genome_id, chrom, position, gene);

-- Several genomes per store: the genome table, and variant rows keyed by (rsid, genome_id).
-- The single genome of a one-genome store (genome_meta) is carried over as the local user's.
-- A store from before revisions may already hold tables that older versions created at start
-- (the genome table among them), so nothing here assumes they are missing.
CREATE TABLE IF NOT EXISTS genome_meta (
  id BIGSERIAL PRIMARY KEY,
  filename TEXT NOT NULL,
  total_variants BIGINT NOT NULL,
  build TEXT NOT NULL DEFAULT 'GRCh37',
  uploaded_at TIMESTAMP WITHOUT TIME ZONE NOT NULL
);
CREATE TABLE IF NOT EXISTS genome (
  id BIGSERIAL PRIMARY KEY,
  user_id TEXT NOT NULL DEFAULT 'local',
  label TEXT NOT NULL DEFAULT '',
  filename TEXT NOT NULL,
  total_variants BIGINT NOT NULL,
  build TEXT NOT NULL DEFAULT 'GRCh37',
  source TEXT NOT NULL DEFAULT '23andme',
  uploaded_at TIMESTAMP WITHOUT TIME ZONE NOT NULL
);
CREATE INDEX IF NOT EXISTS ix_genome_user_id ON genome (user_id);
INSERT INTO genome (id, user_id, label, filename, total_variants, build, source, uploaded_at)
  SELECT id, 'local', '', filename, total_variants, build, '23andme', uploaded_at
  FROM genome_meta ORDER BY id DESC LIMIT 1
ON CONFLICT (id) DO NOTHING;
INSERT INTO genome (user_id, label, filename, total_variants, build, source, uploaded_at)
  SELECT 'local', '', 'unknown.txt', (SELECT count(*) FROM variant), 'GRCh37', '23andme',
         (now() AT TIME ZONE 'UTC')
  WHERE NOT EXISTS (SELECT 1 FROM genome) AND EXISTS (SELECT 1 FROM variant);
SELECT setval(pg_get_serial_sequence('genome', 'id'), COALESCE((SELECT max(id) FROM genome), 0) + 1, false);
ALTER TABLE variant ADD COLUMN IF NOT EXISTS genome_id BIGINT;
UPDATE variant SET genome_id = (SELECT max(id) FROM genome);
ALTER TABLE variant ALTER COLUMN genome_id SET NOT NULL;
ALTER TABLE variant DROP CONSTRAINT IF EXISTS variant_pkey;
ALTER TABLE variant ADD PRIMARY KEY (rsid, genome_id);
ALTER TABLE variant DROP CONSTRAINT IF EXISTS variant_genome_id_fkey;
ALTER TABLE variant ADD CONSTRAINT variant_genome_id_fkey
  FOREIGN KEY (genome_id) REFERENCES genome (id) ON DELETE CASCADE;
CREATE INDEX IF NOT EXISTS ix_variant_genome_id ON variant (genome_id);
-- Listing a genome page by page in (chrom, position) order, and counting per chromosome, walk
-- this index instead of sorting the genome; the gene in it lets the gene and annotated-only
-- filters skip non-matching rows without reading them from the table.
CREATE INDEX IF NOT EXISTS ix_variant_genome_order ON variant (genome_id, chrom COLLATE "C", position, gene);

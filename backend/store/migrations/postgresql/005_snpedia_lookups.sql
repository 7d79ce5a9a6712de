-- Who looked up which SNPedia marker. The cached pages stay shared (public data); which markers a
-- user opened says what that user cares about, so it is kept per user and read only for them.
-- The cache table is made here too where an older store lacks it, so the copy below can read it.
CREATE TABLE IF NOT EXISTS enrichment (
  rsid TEXT NOT NULL,
  source TEXT NOT NULL,
  payload_json TEXT NOT NULL,
  fetched_at TIMESTAMP WITHOUT TIME ZONE NOT NULL,
  PRIMARY KEY (rsid, source)
);
CREATE TABLE IF NOT EXISTS snpedia_lookup (
  user_id TEXT NOT NULL,
  rsid TEXT NOT NULL,
  looked_up_at TIMESTAMP WITHOUT TIME ZONE NOT NULL,
  PRIMARY KEY (user_id, rsid)
);
ALTER TABLE snpedia_lookup ENABLE ROW LEVEL SECURITY;
-- Until now only the one local user could look markers up in a database without signed-in users:
-- the pages cached so far are theirs. Signed-in users' earlier look-ups cannot be told apart and
-- are not carried over.
INSERT INTO snpedia_lookup (user_id, rsid, looked_up_at)
  SELECT 'local', rsid, fetched_at FROM enrichment WHERE source = 'snpedia';

-- Row-level security exists on PostgreSQL only; nothing to do in a local file.
SELECT 1;

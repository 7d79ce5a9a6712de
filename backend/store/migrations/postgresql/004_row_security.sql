-- Row-level security on the per-user tables: roles other than the owner (the service's own role)
-- see no rows through the database's public interface.
ALTER TABLE genome ENABLE ROW LEVEL SECURITY;
ALTER TABLE variant ENABLE ROW LEVEL SECURITY;
ALTER TABLE user_state ENABLE ROW LEVEL SECURITY;

-- Hosted schema: the per-user provider choice.
CREATE TABLE IF NOT EXISTS user_state (
  user_id TEXT NOT NULL PRIMARY KEY,
  llm_provider TEXT NOT NULL DEFAULT 'anthropic',
  llm_api_key TEXT,
  llm_model TEXT,
  updated_at TIMESTAMP NOT NULL
);

// Choosing the model adapter. `make_llm_client` builds a new client from a provider name, key and
// model, filling in what is missing from the settings and the credential store; a hosted provider
// without a key falls back to the demo service where one is configured, else to the local model
// server. `get_llm` hands out the process-wide client (built from the settings alone, under a
// lock, on first use) as a shared snapshot; `reset_llm` drops it so the next use sees the current
// settings, while chats already holding the old one finish on it.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "llm/client.h"

namespace kesto::llm {

struct UnsupportedProvider : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// Default model per provider ("" for a name the table lacks).
std::string default_model(const std::string& provider);

// Throws UnsupportedProvider for a name outside anthropic, openai, gemini, groq and local.
std::shared_ptr<LLMClient> make_llm_client(
    const std::optional<std::string>& provider = std::nullopt,
    const std::optional<std::string>& api_key = std::nullopt,
    const std::optional<std::string>& model = std::nullopt);

std::shared_ptr<LLMClient> get_llm();
void reset_llm();

}  // namespace kesto::llm

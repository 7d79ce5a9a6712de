/*
 * Resolves the key for a model provider and reports which providers can be used. A lookup goes
 * through the settings first and the credential store second, and availability follows from
 * whether it found a key, with "local" passing without one. The list of names comes from
 * PROVIDER_ORDER, but each keyed provider also needs its own branch in provider_key, or it counts
 * as unavailable.
 */
#include "llm/providers.h"

#include <algorithm>

#include "security/credential_store.h"
#include "settings.h"
#include "text.h"

namespace kesto::llm {

std::optional<std::string> provider_key(std::string_view provider_in) {
  const std::string provider = text::lower(provider_in);
  auto s = get_settings();
  const std::optional<std::string>* setting = nullptr;
  if (provider == "anthropic")
    setting = &s->anthropic_api_key;
  else if (provider == "openai")
    setting = &s->openai_api_key;
  else if (provider == "gemini")
    setting = &s->gemini_api_key;
  else if (provider == "groq")
    setting = &s->groq_api_key;
  else
    return std::nullopt;
  if (Settings::is_set(*setting)) return **setting;
  auto stored = security::credential_store().read(security::CREDENTIAL_SERVICE, provider);
  // An empty stored entry counts as no key.
  if (stored && !stored->empty()) return stored;
  return std::nullopt;
}

bool supported_provider(std::string_view provider) {
  // The comparison is exact, so "Groq" fails here although provider_available accepts it.
  return std::find(PROVIDER_ORDER.begin(), PROVIDER_ORDER.end(), provider) != PROVIDER_ORDER.end();
}

bool keyed_provider(std::string_view provider) {
  return provider != "local" && supported_provider(provider);
}

std::string key_setting(std::string_view provider) {
  return std::string(provider) + "_api_key";
}

bool provider_available(std::string_view provider) {
  const std::string name = text::lower(provider);
  if (name == "local") return true;
  return provider_key(name).has_value();
}

std::vector<ProviderStatus> available_providers() {
  std::vector<ProviderStatus> out;
  for (const auto& name : PROVIDER_ORDER) out.push_back({name, provider_available(name)});
  return out;
}

}  // namespace kesto::llm

// Which model providers can be used with a key of their own (the factory is llm/factory.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kesto::llm {

// Every provider, in the order the screens list them. All but "local" take a key of their own.
inline const std::vector<std::string> PROVIDER_ORDER = {"anthropic", "openai", "gemini", "groq",
                                                        "local"};

// True for a name of PROVIDER_ORDER (lower case).
bool supported_provider(std::string_view provider);
// True for the providers that take a key: every one but "local".
bool keyed_provider(std::string_view provider);
// The setting that holds a keyed provider's key: "{provider}_api_key".
std::string key_setting(std::string_view provider);

// The provider's key: its setting when not empty, else the credential store's entry; nullopt for
// "local" and unknown names.
std::optional<std::string> provider_key(std::string_view provider);

// "anthropic", "openai", "gemini", "groq": true with a key in the settings or the credential
// store; "local": always; anything else: false. Case-insensitive.
bool provider_available(std::string_view provider);

struct ProviderStatus {
  std::string name;
  bool available = false;
};
// One entry per provider in the fixed order anthropic, openai, gemini, groq, local.
std::vector<ProviderStatus> available_providers();

}  // namespace kesto::llm

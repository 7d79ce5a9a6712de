// The provider choice of the settings screen, saved below its handler: a hosted service keeps it
// per user in the shared database (the key sealed there), the desktop in its settings, with the
// key in the operating system's credential store as well.
#pragma once

#include <optional>
#include <string>

namespace kesto::api {

// One checked change: a supported provider (lower case) and the fields the request gave, each
// non-empty when present.
struct ProviderChoice {
  std::string provider;
  std::optional<std::string> api_key;  // ignored for "local"
  std::optional<std::string> model;
  std::optional<std::string> local_base_url;  // desktop only
  std::optional<std::string> local_model;     // desktop only
};

// Saves `choice` for `user`; the desktop's process-wide model client is made anew.
void save_provider_choice(const std::string& user, const ProviderChoice& choice);

}  // namespace kesto::api

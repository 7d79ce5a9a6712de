/*
 * Writes one provider change to one of two places, picked by whether the service is hosted: the
 * user's state in the store, or the process settings, after which the model client is reset.
 * Fields missing from the choice are left out of the change in either case, and a key given with
 * "local" is dropped.
 */
#include "api/provider_settings.h"

#include <nlohmann/json.hpp>

#include "llm/factory.h"
#include "llm/providers.h"
#include "security/credential_store.h"
#include "settings.h"
#include "store/knowledge.h"

namespace kesto::api {
void save_provider_choice(const std::string& user, const ProviderChoice& choice) {
  const std::string& provider = choice.provider;
  if (get_settings()->hosted()) {
    store::UserStateChanges changes{.llm_provider = provider};
    if (choice.api_key && provider != "local") {
      changes.llm_api_key = std::optional<std::string>(*choice.api_key);
    }
    if (choice.model) changes.llm_model = std::optional<std::string>(*choice.model);
    store::upsert_user_state(user, changes);
    return;
  }
  nlohmann::json changes = nlohmann::json::object();
  if (choice.api_key && provider != "local") {
    const std::string& key = *choice.api_key;
    // A missing credential store only means the key lasts until the service stops.
    security::credential_store().write(security::CREDENTIAL_SERVICE, provider, key);
    changes[llm::key_setting(provider)] = key;
  }
  changes["provider"] = provider;
  if (choice.model) changes["model"] = *choice.model;
  if (choice.local_base_url) changes["local_base_url"] = *choice.local_base_url;
  if (choice.local_model) changes["local_model"] = *choice.local_model;
  update_settings(changes);
  // Follows update_settings, since a client rebuilt before it could still carry the old values.
  llm::reset_llm();
}

}  // namespace kesto::api

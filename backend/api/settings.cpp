// Settings group: the model provider in use and the user's API keys. Keys are write-only: no
// answer and no log line contains one.
#include <algorithm>

#include "api/groups.h"
#include "api/identity.h"
#include "api/json.h"
#include "api/provider_settings.h"
#include "llm/providers.h"
#include "settings.h"
#include "store/knowledge.h"
#include "text.h"

namespace kesto::api {
namespace {

// Tests the type before reading, because get<std::string>() throws on a null or a number; both
// count as empty here, like "".
bool non_empty(const Json& v) {
  return v.is_string() && !v.get<std::string>().empty();
}

}  // namespace

// GET answers from the settings with the user's saved choice laid over them; POST runs its checks
// first and saves last, so a request refused by a check changes nothing.
void mount_settings(http::RouteGroup& g) {
  g.get("",
        [](http::Request& req) {
          auto s = get_settings();
          std::string provider = s->provider;
          std::string model = s->model;
          bool has_saved_key = false;
          // A hosted service keeps the choice per user in the shared database, so every instance
          // behind the address answers the same. Whether a key is saved is read without opening it.
          if (s->hosted()) {
            // Falls back field by field: no saved state keeps both settings values, and a state
            // with an empty provider but the model "m1" answers the settings' provider together
            // with "m1".
            if (auto state = store::get_user_state(user_of(req).id, /*open_key=*/false)) {
              if (!state->llm_provider.empty()) provider = state->llm_provider;
              if (state->llm_model && !state->llm_model->empty()) model = *state->llm_model;
              has_saved_key = state->has_api_key;
            }
          }
          return http::Response::json({{"provider", provider},
                                       {"model", model},
                                       {"local_base_url", s->local_base_url},
                                       {"local_model", s->local_model},
                                       {"providers", providers_json()},
                                       {"has_saved_key", has_saved_key}});
        },
        {.summary = "The provider settings (API keys are never shown)",
         .dependencies = {current_user()}});

  g.post(
      "",
      [](http::Request& req) {
        const Json& body = req.json;
        // Lower-cased before the check, because ProviderChoice and the "local" comparisons expect
        // that form.
        const std::string provider = text::lower(body["provider"].get<std::string>());
        if (!llm::supported_provider(provider)) {
          // Sorts a copy, which leaves the shared PROVIDER_ORDER as it is.
          std::vector<std::string> names = llm::PROVIDER_ORDER;
          std::sort(names.begin(), names.end());
          std::string choose;
          for (const auto& name : names) choose += (choose.empty() ? "" : ", ") + name;
          throw http::HttpError(400, "Unsupported provider '" + provider + "'. Choose: " + choose);
        }
        // The address is fetched by the service itself: only a web address, never a file or
        // another scheme the transfer library would also open.
        if (non_empty(body["local_base_url"])) {
          const std::string url = text::lower(body["local_base_url"].get<std::string>());
          const auto scheme_end = url.find("://");
          const std::string scheme = url.substr(0, scheme_end);
          if (scheme_end == std::string::npos || (scheme != "http" && scheme != "https") ||
              scheme_end + 3 >= url.size()) {
            throw http::HttpError(400, "local_base_url must be an http:// or https:// address");
          }
        }
        auto s = get_settings();
        // Only a key that would be stored needs the encryption key: a hosted user can still change
        // provider or model without one, and a key sent with "local" passes because
        // save_provider_choice drops it.
        if (s->hosted() && non_empty(body["api_key"]) && provider != "local" &&
            !Settings::is_set(s->user_key_encryption_key)) {
          throw http::HttpError(
              503, "This service cannot keep API keys: no key to encrypt them with is configured.");
        }
        // Null and "" both become nullopt, which keeps ProviderChoice's promise of non-empty
        // fields; an empty string therefore does not reach the save as a new value.
        auto given = [&](const char* field) -> std::optional<std::string> {
          if (!non_empty(body[field])) return std::nullopt;
          return body[field].get<std::string>();
        };
        save_provider_choice(user_of(req).id, {.provider = provider,
                                               .api_key = given("api_key"),
                                               .model = given("model"),
                                               .local_base_url = given("local_base_url"),
                                               .local_model = given("local_model")});
        // Built after the save, so provider_available is asked once the change is in place.
        return http::Response::json({{"ok", true},
                                     {"provider", provider},
                                     {"provider_available", llm::provider_available(provider)},
                                     {"providers", providers_json()}});
      },
      {.summary = "Switch the provider, save an API key or tune the local model",
       .body = {{.name = "provider", .type = http::ParamType::string, .required = true},
                {.name = "api_key", .type = http::ParamType::string, .nullable = true},
                {.name = "model", .type = http::ParamType::string, .nullable = true},
                {.name = "local_base_url", .type = http::ParamType::string, .nullable = true},
                {.name = "local_model", .type = http::ParamType::string, .nullable = true}},
       .dependencies = {current_user()}});
}

}  // namespace kesto::api

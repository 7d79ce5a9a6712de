/*
 * Stores and looks up secrets through libsecret, keyed by a service and an account attribute. Both
 * operations first ask usable() whether a session bus can be reached and then hand their GError to
 * settle(), which sets a shared flag when the bus itself fails, so that later calls return at
 * once. credential_store() hands out one static instance of this store unless a test has installed
 * another.
 */
#include "security/credential_store.h"

#include <libsecret/secret.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

namespace kesto::security {
namespace {

// The attribute names must match those in the argument lists of write and read; the null entry
// ends the table.
const SecretSchema* schema() {
  static const SecretSchema s = {"app.kesto.ApiKey",
                                 SECRET_SCHEMA_NONE,
                                 {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {nullptr, {}}},
                                 0,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr};
  return &s;
}

// libsecret over the Secret Service (D-Bus). Without a session bus there is no store; once a call
// fails because the service is missing, later calls do not try again.
class SecretServiceStore final : public CredentialStore {
 public:
  bool write(const std::string& service, const std::string& account,
             const std::string& secret) override {
    if (!usable()) return false;
    GError* error = nullptr;
    gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT,
                                             ("KESTO " + account + " API key").c_str(),
                                             secret.c_str(), nullptr, &error, "service",
                                             service.c_str(), "account", account.c_str(), nullptr);
    return settle(error) && ok;
  }

  std::optional<std::string> read(const std::string& service, const std::string& account) override {
    if (!usable()) return std::nullopt;
    GError* error = nullptr;
    gchar* value = secret_password_lookup_sync(
        schema(), nullptr, &error, "service", service.c_str(), "account", account.c_str(), nullptr);
    // No error and a null value means that no item matched.
    if (!settle(error) || value == nullptr) {
      if (value != nullptr) secret_password_free(value);
      return std::nullopt;
    }
    // The value is copied first because the buffer must go back through libsecret's own free
    // function.
    std::string out(value);
    secret_password_free(value);
    return out;
  }

 private:
  bool usable() {
    if (unavailable_.load()) return false;
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (bus == nullptr || *bus == '\0') {
      unavailable_ = true;  // no session bus: never autolaunch one from a background service
      return false;
    }
    return true;
  }
  // Takes ownership of the error and frees it, so callers must not use it afterwards. A D-Bus or
  // I/O error marks the store unavailable for good; an error of another domain fails just this
  // call.
  bool settle(GError* error) {
    if (error == nullptr) return true;
    if (error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR) unavailable_ = true;
    g_error_free(error);
    return false;
  }
  std::atomic<bool> unavailable_{false};
};

// Guards g_override only, not the calls made on the store.
std::mutex g_mutex;
std::shared_ptr<CredentialStore> g_override;

}  // namespace

CredentialStore& credential_store() {
  static SecretServiceStore platform;
  std::lock_guard lock(g_mutex);
  if (g_override) return *g_override;
  return platform;
}

// Replacing a store drops this file's share of the old one, so references obtained from
// credential_store() must no longer be in use unless the test keeps its own pointer.
void set_credential_store_for_tests(std::shared_ptr<CredentialStore> store) {
  std::lock_guard lock(g_mutex);
  g_override = std::move(store);
}

}  // namespace kesto::security

// Auth group: the passphrase lock. The database key is derived from the passphrase whenever it
// is needed and lives only inside the open engine.
#include <atomic>
#include <mutex>

#include "api/bring_up.h"
#include "api/groups.h"
#include "api/lock.h"
#include "security/passphrase.h"
#include "security/secret_file.h"
#include "settings.h"
#include "store/engine.h"
#include "store/tag_catalogue.h"
#include "telemetry/log.h"
#include "text.h"

namespace kesto::api {
namespace {

std::atomic<bool> g_unlocked{false};
std::mutex g_lock_ops;  // enable, unlock and lock never overlap

const log::Logger& logger() {
  static const log::Logger l = log::get_logger("kesto.api.auth");
  return l;
}

http::Json ok(const char* status) { return {{"status", status}}; }

const http::RouteSpec passphrase_body(const char* summary) {
  return {.summary = summary, .body = {{.name = "passphrase", .type = http::ParamType::string, .required = true}}};
}

}  // namespace

bool is_unlocked() {
  auto s = get_settings();
  return s->hosted_identity() || s->dev_no_encryption || !security::encryption_enabled() || g_unlocked.load();
}

void mount_auth(http::RouteGroup& g) {
  g.get("/lock-status", [](http::Request&) {
    auto s = get_settings();
    if (s->hosted_identity()) {
      return http::Response::json({{"locked", false}, {"encryption_enabled", false}, {"dev_mode", true}});
    }
    bool enabled = security::encryption_enabled();
    return http::Response::json(
        {{"locked", enabled && !is_unlocked()}, {"encryption_enabled", enabled}, {"dev_mode", s->dev_no_encryption}});
  }, {.summary = "Whether the local store is encrypted and locked"});

  g.post("/enable-encryption", [](http::Request& req) {
    auto s = get_settings();
    if (s->hosted_identity()) throw http::HttpError(400, "not applicable in hosted mode");
    std::lock_guard serial(g_lock_ops);
    if (security::encryption_enabled()) throw http::HttpError(409, "encryption already enabled");
    const std::string passphrase = req.json["passphrase"].get<std::string>();
    if (text::utf8_length(passphrase) < 8) throw http::HttpError(400, "Passphrase must be at least 8 characters.");
    const std::string salt = security::random_salt_hex();
    const std::string key = security::derive_key(passphrase, salt);
    const auto db_path = s->db_path();
    try {
      store::init_db(db_path, std::nullopt, key);
      store::seed_tags();
    } catch (const std::exception& e) {
      logger().exception("auth.enable_failed", e);
      if (store::is_plaintext_sqlite(db_path) || !std::filesystem::exists(db_path)) {
        // The plain store was closed for the conversion; open it again so the app keeps working.
        try {
          store::init_db(db_path, std::nullopt, std::nullopt);
        } catch (const std::exception& reopen) {
          logger().exception("auth.reopen_failed", reopen);
        }
      } else {
        // The file is encrypted already: keep what is needed to open it, or the genome is lost.
        security::set_secret("db_salt", salt);
        security::set_secret("passphrase_hash", security::hash_passphrase(passphrase));
        g_unlocked = store::db_is_open();
      }
      throw;
    }
    security::set_secret("db_salt", salt);
    security::set_secret("passphrase_hash", security::hash_passphrase(passphrase));
    g_unlocked = true;
    return http::Response::json(ok("encryption_enabled"));
  }, passphrase_body("Encrypt the local store with a passphrase"));

  g.post("/unlock", [](http::Request& req) {
    auto s = get_settings();
    if (s->hosted_identity() || !security::encryption_enabled()) return http::Response::json(ok("unlocked"));
    std::lock_guard serial(g_lock_ops);
    const std::string passphrase = req.json["passphrase"].get<std::string>();
    auto stored = security::get_secret("passphrase_hash");
    if (!stored || !security::verify_passphrase(*stored, passphrase)) throw http::HttpError(401, "wrong passphrase");
    auto salt = security::get_secret("db_salt");
    if (!salt) throw http::HttpError(409, "encryption not initialized");
    store::init_db(s->db_path(), std::nullopt, security::derive_key(passphrase, *salt));
    bring_up_after_db();
    g_unlocked = true;
    return http::Response::json(ok("unlocked"));
  }, passphrase_body("Open the encrypted store with the passphrase"));

  g.post("/lock", [](http::Request&) {
    auto s = get_settings();
    std::lock_guard serial(g_lock_ops);
    if (!s->hosted_identity() && security::encryption_enabled() && !s->dev_no_encryption) store::close_db();
    g_unlocked = false;
    return http::Response::json(ok("locked"));
  }, {.summary = "Close the encrypted store; the key goes with it"});
}

}  // namespace kesto::api

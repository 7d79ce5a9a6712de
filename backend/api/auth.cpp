// Auth group: the passphrase lock. The database key is derived from the passphrase whenever it
// is needed and lives only inside the open engine.
#include <atomic>
#include <mutex>

#include "api/annotation.h"
#include "api/bring_up.h"
#include "api/groups.h"
#include "api/lock.h"
#include "enrich/response_cache.h"
#include "llm/factory.h"
#include "security/credential_store.h"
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

// How long a lock operation waits for requests still using the store before it gives up: long
// enough for a request to finish, short enough for the person waiting on the answer.
constexpr std::chrono::seconds LOCK_DRAIN_WAIT{5};

// Whichever way a lock operation ends, "unlocked" afterwards means exactly that the store is open.
struct FlagFollowsStore {
  FlagFollowsStore() = default;
  FlagFollowsStore(const FlagFollowsStore&) = delete;
  FlagFollowsStore& operator=(const FlagFollowsStore&) = delete;
  ~FlagFollowsStore() { g_unlocked = store::db_is_open(); }
};

const log::Logger& logger() {
  static const log::Logger l = log::get_logger("kesto.api.auth");
  return l;
}

http::Json ok(const char* status) { return {{"status", status}}; }

const http::RouteSpec passphrase_body(const char* summary) {
  return {.summary = summary, .body = {{.name = "passphrase", .type = http::ParamType::string, .required = true}}};
}

// Opens the encrypted store with the passphrase. A passphrase change that was interrupted after
// the store was re-keyed left the new lock entries as "next_*": the new passphrase opens the store
// then, and the change is completed here. Throws 401 for a passphrase that fits neither.
void open_with_passphrase(const std::string& passphrase) {
  auto s = get_settings();
  struct Lock {
    const char* hash;
    const char* salt;
  };
  bool verified = false;
  std::exception_ptr last_failure;
  for (auto [hash_name, salt_name] : {Lock{"passphrase_hash", "db_salt"}, Lock{"next_passphrase_hash", "next_db_salt"}}) {
    auto hash = security::get_secret(hash_name);
    auto salt = security::get_secret(salt_name);
    if (!hash || !salt || !security::verify_passphrase(*hash, passphrase)) continue;
    verified = true;
    try {
      store::init_db(s->db_path(), std::nullopt, security::derive_key(passphrase, *salt), LOCK_DRAIN_WAIT);
    } catch (const std::exception&) {
      last_failure = std::current_exception();
      continue;
    }
    if (std::string_view(hash_name) == "next_passphrase_hash") {
      security::update_secrets({{"passphrase_hash", *hash}, {"db_salt", *salt},
                                {"next_passphrase_hash", std::nullopt}, {"next_db_salt", std::nullopt}});
      logger().info("auth.passphrase_change_completed");
    }
    return;
  }
  if (!verified) throw http::HttpError(401, "wrong passphrase");
  if (!security::get_secret("db_salt")) throw http::HttpError(409, "encryption not initialized");
  // The old passphrase of a change that re-keyed the store before it was interrupted.
  if (security::get_secret("next_passphrase_hash")) throw http::HttpError(401, "wrong passphrase");
  std::rethrow_exception(last_failure);
}

void forget_next_lock() {
  try {
    security::update_secrets({{"next_passphrase_hash", std::nullopt}, {"next_db_salt", std::nullopt}});
  } catch (const std::exception& e) {
    logger().exception("auth.change_cleanup_failed", e);
  }
}

const char* DELETE_CONFIRMATION = "delete all my data";

// The passphrase lock belongs to the local file. A hosted service (its records in PostgreSQL, or
// its callers signed in) has no such lock: opening or closing the local file there would detach
// the service from its database or close the store for every user, and these routes take no
// bearer token.
void refuse_when_hosted() {
  if (get_settings()->hosted()) throw http::HttpError(400, "not applicable in hosted mode");
}

}  // namespace

bool is_unlocked() {
  auto s = get_settings();
  return s->hosted() || s->dev_no_encryption || !security::encryption_enabled() || g_unlocked.load();
}

std::optional<http::HttpError> store_closed_error(const std::exception& e) {
  if (dynamic_cast<const store::StoreClosed*>(&e) == nullptr) return std::nullopt;
  if (auto failure = store_start_failure()) {
    return http::HttpError(503, "KESTO could not open your genome store: " + text::utf8_prefix(*failure, 300) +
                                    ". The file was left as it is.");
  }
  auto s = get_settings();
  if (!s->hosted() && security::encryption_enabled() && !is_unlocked()) {
    return http::HttpError(423, "Your genome is locked. Unlock KESTO with your passphrase to see it.");
  }
  return http::HttpError(503, "The genome store is not open. Restart KESTO and try again.");
}

void mount_auth(http::RouteGroup& g) {
  g.get("/lock-status", [](http::Request&) {
    auto s = get_settings();
    if (s->hosted()) {
      return http::Response::json({{"locked", false}, {"encryption_enabled", false}, {"dev_mode", true}});
    }
    bool enabled = security::encryption_enabled();
    return http::Response::json(
        {{"locked", enabled && !is_unlocked()}, {"encryption_enabled", enabled}, {"dev_mode", s->dev_no_encryption}});
  }, {.summary = "Whether the local store is encrypted and locked"});

  g.post("/enable-encryption", [](http::Request& req) {
    refuse_when_hosted();
    auto s = get_settings();
    std::lock_guard serial(g_lock_ops);
    FlagFollowsStore follow;
    if (security::encryption_enabled()) throw http::HttpError(409, "encryption already enabled");
    const std::string passphrase = req.json["passphrase"].get<std::string>();
    if (text::utf8_length(passphrase) < 8) throw http::HttpError(400, "Passphrase must be at least 8 characters.");
    const std::string salt = security::random_salt_hex();
    const std::string key = security::derive_key(passphrase, salt);
    const auto db_path = s->db_path();
    const std::string hash = security::hash_passphrase(passphrase);
    // Both lock entries in one replacement of the secret file: one without the other opens nothing.
    auto keep_lock = [&] { security::update_secrets({{"db_salt", salt}, {"passphrase_hash", hash}}); };
    try {
      store::init_db(db_path, std::nullopt, key, LOCK_DRAIN_WAIT);
      store::seed_tags();
    } catch (const std::exception& e) {
      const bool busy = dynamic_cast<const store::StoreBusy*>(&e) != nullptr;
      if (busy) logger().warning("auth.enable_store_busy");
      else logger().exception("auth.enable_failed", e);
      if (store::is_plaintext_sqlite(db_path) || !std::filesystem::exists(db_path)) {
        // The plain store was closed for the conversion; open it again so the app keeps working.
        try {
          store::init_db(db_path, std::nullopt, std::nullopt);
        } catch (const std::exception& reopen) {
          logger().exception("auth.reopen_failed", reopen);
        }
      } else {
        // The file is encrypted already: keep what is needed to open it, or the genome is lost.
        keep_lock();
      }
      if (busy) throw http::HttpError(409, store::STILL_IN_USE_MESSAGE);
      throw;
    }
    keep_lock();
    return http::Response::json(ok("encryption_enabled"));
  }, passphrase_body("Encrypt the local store with a passphrase"));

  g.post("/unlock", [](http::Request& req) {
    refuse_when_hosted();
    if (!security::encryption_enabled()) return http::Response::json(ok("unlocked"));
    std::lock_guard serial(g_lock_ops);
    FlagFollowsStore follow;
    const std::string passphrase = req.json["passphrase"].get<std::string>();
    open_with_passphrase(passphrase);
    bring_up_after_db();
    return http::Response::json(ok("unlocked"));
  }, passphrase_body("Open the encrypted store with the passphrase"));

  g.post("/change-passphrase", [](http::Request& req) {
    refuse_when_hosted();
    auto s = get_settings();
    std::lock_guard serial(g_lock_ops);
    FlagFollowsStore follow;
    if (!security::encryption_enabled()) throw http::HttpError(409, "encryption not enabled");
    const std::string current = req.json["passphrase"].get<std::string>();
    const std::string next = req.json["new_passphrase"].get<std::string>();
    auto hash = security::get_secret("passphrase_hash");
    auto salt = security::get_secret("db_salt");
    if (!hash || !salt || !security::verify_passphrase(*hash, current)) throw http::HttpError(401, "wrong passphrase");
    if (text::utf8_length(next) < 8) throw http::HttpError(400, "Passphrase must be at least 8 characters.");
    const std::string old_key = security::derive_key(current, *salt);
    const std::string next_salt = security::random_salt_hex();
    const std::string next_key = security::derive_key(next, next_salt);
    const std::string next_hash = security::hash_passphrase(next);
    const auto db_path = s->db_path();

    // The new lock entries go in beside the old ones first, so a crash at any later point leaves a
    // store that one of the two passphrases opens.
    security::update_secrets({{"next_passphrase_hash", next_hash}, {"next_db_salt", next_salt}});
    if (!store::close_db(LOCK_DRAIN_WAIT)) {
      forget_next_lock();
      store::init_db(db_path, std::nullopt, old_key);
      throw http::HttpError(409, store::STILL_IN_USE_MESSAGE);
    }
    try {
      store::rekey_encrypted(db_path, old_key, next_key);
    } catch (const std::exception& e) {
      logger().exception("auth.change_failed", e);
      forget_next_lock();
      store::init_db(db_path, std::nullopt, old_key);
      throw http::HttpError(500, "The passphrase could not be changed; your current passphrase still works.");
    }
    security::update_secrets({{"passphrase_hash", next_hash}, {"db_salt", next_salt},
                              {"next_passphrase_hash", std::nullopt}, {"next_db_salt", std::nullopt}});
    store::init_db(db_path, std::nullopt, next_key);
    logger().info("auth.passphrase_changed");
    return http::Response::json(ok("passphrase_changed"));
  }, {.summary = "Re-encrypt the local store under a new passphrase",
      .body = {{.name = "passphrase", .type = http::ParamType::string, .required = true},
               {.name = "new_passphrase", .type = http::ParamType::string, .required = true}}});

  g.post("/delete-all-data", [](http::Request& req) {
    refuse_when_hosted();
    auto s = get_settings();
    if (req.json["confirm"].get<std::string>() != DELETE_CONFIRMATION) {
      throw http::HttpError(400, std::string("Type \"") + DELETE_CONFIRMATION + "\" to confirm.");
    }
    std::lock_guard serial(g_lock_ops);
    FlagFollowsStore follow;
    stop_annotation_job(5000);
    // A request still reading finishes on the removed file; nothing of it stays on disk.
    store::close_db(LOCK_DRAIN_WAIT);
    std::error_code ec;
    const auto db_path = s->db_path();
    for (const char* suffix : {"", "-wal", "-shm", ".enc.tmp", ".rekey.tmp"}) {
      std::filesystem::remove(db_path.string() + suffix, ec);
    }
    std::filesystem::remove(s->data_dir / "refGene_hg19.txt.gz", ec);
    enrich::cache().clear();
    security::forget_all_secrets();
    for (const char* provider : {"anthropic", "openai", "gemini", "groq"}) {
      security::credential_store().write(security::CREDENTIAL_SERVICE, provider, "");
    }
    update_settings(nlohmann::json{{"anthropic_api_key", nullptr}, {"openai_api_key", nullptr},
                                   {"gemini_api_key", nullptr}, {"groq_api_key", nullptr}});
    llm::reset_llm();
    store::init_db(db_path, std::nullopt, std::nullopt);
    bring_up_after_db();
    logger().info("data.deleted");
    return http::Response::json(ok("deleted"));
  }, {.summary = "Delete the genome, the cached knowledge, the lock and keys, and the gene table copy",
      .body = {{.name = "confirm", .type = http::ParamType::string, .required = true}}});

  g.post("/lock", [](http::Request&) {
    refuse_when_hosted();
    auto s = get_settings();
    std::lock_guard serial(g_lock_ops);
    FlagFollowsStore follow;
    if (security::encryption_enabled() && !s->dev_no_encryption) {
      // The store is closed to new requests at once; one still running finishes on its own
      // connection, and the key goes with the last of them.
      if (!store::close_db(LOCK_DRAIN_WAIT)) logger().warning("auth.lock_store_busy");
      // The response cache is encrypted under the same key: it closes with the store.
      enrich::cache().close();
    }
    return http::Response::json(ok("locked"));
  }, {.summary = "Close the encrypted store; the key goes with it"});
}

}  // namespace kesto::api

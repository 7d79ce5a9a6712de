// The passphrase-lock workflow. The database key is derived from the passphrase whenever it is
// needed and lives only inside the open engine.
#include "api/lock.h"

#include <atomic>
#include <filesystem>
#include <mutex>

#include "api/annotation.h"
#include "api/bring_up.h"
#include "enrich/gene_annotator.h"
#include "enrich/response_cache.h"
#include "llm/factory.h"
#include "llm/providers.h"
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
std::mutex g_lock_ops;  // the operations never overlap

// The work that keeps the store closed to other requests while it runs.
enum class StoreWork { none, encrypting, rekeying };
std::atomic<StoreWork> g_work{StoreWork::none};

// Marks the store as closed for `work` until the end of the scope.
struct WorkInProgress {
  explicit WorkInProgress(StoreWork work) { g_work = work; }
  WorkInProgress(const WorkInProgress&) = delete;
  WorkInProgress& operator=(const WorkInProgress&) = delete;
  ~WorkInProgress() { g_work = StoreWork::none; }
};

// How long a lock operation waits for requests still using the store before it gives up: long
// enough for a request to finish, short enough for the person waiting on the answer.
constexpr std::chrono::seconds LOCK_DRAIN_WAIT{5};

constexpr const char* TOO_SHORT = "Passphrase must be at least 8 characters.";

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

LockResult refused(LockOutcome outcome, std::string message) {
  return {outcome, std::move(message)};
}

// The passphrase lock belongs to the local file. A hosted service (its records in PostgreSQL, or
// its callers signed in) has no such lock: opening or closing the local file there would detach
// the service from its database or close the store for every user.
std::optional<LockResult> refuse_when_hosted() {
  if (get_settings()->hosted())
    return refused(LockOutcome::not_applicable, "not applicable in hosted mode");
  return std::nullopt;
}

// Opens the encrypted store with the passphrase. A passphrase change that was interrupted after
// the store was re-keyed left the new lock entries as "next_*": the new passphrase opens the store
// then, and the change is completed here.
LockResult open_with_passphrase(const std::string& passphrase) {
  auto s = get_settings();
  struct Lock {
    const char* hash;
    const char* salt;
  };
  bool verified = false;
  std::exception_ptr last_failure;
  for (auto [hash_name, salt_name] :
       {Lock{"passphrase_hash", "db_salt"}, Lock{"next_passphrase_hash", "next_db_salt"}}) {
    auto hash = security::get_secret(hash_name);
    auto salt = security::get_secret(salt_name);
    if (!hash || !salt || !security::verify_passphrase(*hash, passphrase)) continue;
    verified = true;
    try {
      store::init_db(s->db_path(), std::nullopt, security::derive_key(passphrase, *salt),
                     LOCK_DRAIN_WAIT);
    } catch (const std::exception&) {
      last_failure = std::current_exception();
      continue;
    }
    if (std::string_view(hash_name) == "next_passphrase_hash") {
      security::update_secrets({{"passphrase_hash", *hash},
                                {"db_salt", *salt},
                                {"next_passphrase_hash", std::nullopt},
                                {"next_db_salt", std::nullopt}});
      logger().info("auth.passphrase_change_completed");
    }
    return {};
  }
  if (!verified) return refused(LockOutcome::wrong_passphrase, "wrong passphrase");
  if (!security::get_secret("db_salt"))
    return refused(LockOutcome::conflict, "encryption not initialized");
  // The old passphrase of a change that re-keyed the store before it was interrupted.
  if (security::get_secret("next_passphrase_hash"))
    return refused(LockOutcome::wrong_passphrase, "wrong passphrase");
  std::rethrow_exception(last_failure);
}

void forget_next_lock() {
  try {
    security::update_secrets(
        {{"next_passphrase_hash", std::nullopt}, {"next_db_salt", std::nullopt}});
  } catch (const std::exception& e) {
    logger().exception("auth.change_cleanup_failed", e);
  }
}

}  // namespace

void settle_interrupted_enable() {
  auto s = get_settings();
  if (s->hosted() || security::encryption_enabled()) return;
  auto hash = security::get_secret("next_passphrase_hash");
  auto salt = security::get_secret("next_db_salt");
  if (!hash || !salt) return;
  const auto db_path = s->db_path();
  if (std::filesystem::exists(db_path) && !store::is_plaintext_sqlite(db_path)) {
    // The conversion replaced the store: its lock entries are the ones that open it now.
    security::update_secrets({{"passphrase_hash", *hash},
                              {"db_salt", *salt},
                              {"next_passphrase_hash", std::nullopt},
                              {"next_db_salt", std::nullopt}});
    logger().info("auth.enable_completed");
  } else {
    forget_next_lock();
  }
}

bool is_unlocked() {
  auto s = get_settings();
  return s->hosted() || s->dev_no_encryption || !security::encryption_enabled() ||
         g_unlocked.load();
}

LockStatus lock_status() {
  auto s = get_settings();
  if (s->hosted()) return {.locked = false, .encryption_enabled = false, .dev_mode = true};
  const bool enabled = security::encryption_enabled();
  return {.locked = enabled && !is_unlocked(),
          .encryption_enabled = enabled,
          .dev_mode = s->dev_no_encryption};
}

LockResult enable_encryption(const std::string& passphrase, const GeneWork& genes) {
  if (auto no = refuse_when_hosted()) return *no;
  auto s = get_settings();
  std::lock_guard serial(g_lock_ops);
  FlagFollowsStore follow;
  if (security::encryption_enabled())
    return refused(LockOutcome::conflict, "encryption already enabled");
  if (text::utf8_length(passphrase) < 8) return refused(LockOutcome::invalid_passphrase, TOO_SHORT);
  const std::string salt = security::random_salt_hex();
  const std::string key = security::derive_key(passphrase, salt);
  const auto db_path = s->db_path();
  const std::string hash = security::hash_passphrase(passphrase);
  // Both lock entries in one replacement of the secret file: one without the other opens nothing.
  auto keep_lock = [&] {
    security::update_secrets({{"db_salt", salt},
                              {"passphrase_hash", hash},
                              {"next_passphrase_hash", std::nullopt},
                              {"next_db_salt", std::nullopt}});
  };
  // Written before the store is converted: a process that dies after the encrypted file took the
  // plain one's place and before keep_lock() still leaves what opens it (settled at the next
  // start by settle_interrupted_enable).
  security::update_secrets({{"next_passphrase_hash", hash}, {"next_db_salt", salt}});
  WorkInProgress work(StoreWork::encrypting);
  genes.snpedia.stop(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  try {
    store::init_db(db_path, std::nullopt, key, LOCK_DRAIN_WAIT);
    store::seed_tags();
  } catch (const std::exception& e) {
    const bool busy = dynamic_cast<const store::StoreBusy*>(&e) != nullptr;
    if (busy)
      logger().warning("auth.enable_store_busy");
    else
      logger().exception("auth.enable_failed", e);
    if (store::is_plaintext_sqlite(db_path) || !std::filesystem::exists(db_path)) {
      forget_next_lock();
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
    if (busy) return refused(LockOutcome::still_in_use, store::STILL_IN_USE_MESSAGE);
    throw;
  }
  keep_lock();
  genes.snpedia.request_if_genome();
  return {};
}

LockResult unlock(const std::string& passphrase, const GeneWork& genes) {
  if (auto no = refuse_when_hosted()) return *no;
  if (!security::encryption_enabled()) return {};
  std::lock_guard serial(g_lock_ops);
  FlagFollowsStore follow;
  if (auto opened = open_with_passphrase(passphrase); !opened.ok()) return opened;
  bring_up_after_db(genes);
  return {};
}

LockResult change_passphrase(const std::string& current, const std::string& next,
                             const GeneWork& genes) {
  if (auto no = refuse_when_hosted()) return *no;
  auto s = get_settings();
  std::lock_guard serial(g_lock_ops);
  FlagFollowsStore follow;
  if (!security::encryption_enabled())
    return refused(LockOutcome::conflict, "encryption not enabled");
  auto hash = security::get_secret("passphrase_hash");
  auto salt = security::get_secret("db_salt");
  if (!hash || !salt || !security::verify_passphrase(*hash, current)) {
    return refused(LockOutcome::wrong_passphrase, "wrong passphrase");
  }
  if (text::utf8_length(next) < 8) return refused(LockOutcome::invalid_passphrase, TOO_SHORT);
  const std::string old_key = security::derive_key(current, *salt);
  const std::string next_salt = security::random_salt_hex();
  const std::string next_key = security::derive_key(next, next_salt);
  const std::string next_hash = security::hash_passphrase(next);
  const auto db_path = s->db_path();

  // The new lock entries go in beside the old ones first, so a crash at any later point leaves a
  // store that one of the two passphrases opens.
  security::update_secrets({{"next_passphrase_hash", next_hash}, {"next_db_salt", next_salt}});
  WorkInProgress work(StoreWork::rekeying);
  genes.snpedia.stop(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  if (!store::close_db(LOCK_DRAIN_WAIT)) {
    forget_next_lock();
    store::init_db(db_path, std::nullopt, old_key);
    return refused(LockOutcome::still_in_use, store::STILL_IN_USE_MESSAGE);
  }
  try {
    store::rekey_encrypted(db_path, old_key, next_key);
  } catch (const std::exception& e) {
    logger().exception("auth.change_failed", e);
    forget_next_lock();
    store::init_db(db_path, std::nullopt, old_key);
    return refused(LockOutcome::failed,
                   "The passphrase could not be changed; your current passphrase still works.");
  }
  security::update_secrets({{"passphrase_hash", next_hash},
                            {"db_salt", next_salt},
                            {"next_passphrase_hash", std::nullopt},
                            {"next_db_salt", std::nullopt}});
  store::init_db(db_path, std::nullopt, next_key);
  logger().info("auth.passphrase_changed");
  genes.snpedia.request_if_genome();
  return {};
}

LockResult lock_store(const GeneWork& genes) {
  if (auto no = refuse_when_hosted()) return *no;
  auto s = get_settings();
  std::lock_guard serial(g_lock_ops);
  FlagFollowsStore follow;
  if (security::encryption_enabled() && !s->dev_no_encryption) {
    genes.snpedia.stop(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    // The store is closed to new requests at once; one still running finishes on its own
    // connection, and the key goes with the last of them.
    if (!store::close_db(LOCK_DRAIN_WAIT)) logger().warning("auth.lock_store_busy");
    // The response cache is encrypted under the same key: it closes with the store.
    enrich::cache().close();
  }
  return {};
}

LockResult delete_all_data(const GeneWork& genes) {
  if (auto no = refuse_when_hosted()) return *no;
  auto s = get_settings();
  std::lock_guard serial(g_lock_ops);
  FlagFollowsStore follow;
  genes.stop(std::chrono::milliseconds(5000));
  // A request still reading finishes on the removed file; nothing of it stays on disk.
  store::close_db(LOCK_DRAIN_WAIT);
  std::error_code ec;
  const auto db_path = s->db_path();
  for (const char* suffix : {"", "-wal", "-shm", ".enc.tmp", ".rekey.tmp"}) {
    std::filesystem::remove(db_path.string() + suffix, ec);
  }
  std::filesystem::remove(s->data_dir / enrich::CACHE_FILENAME, ec);
  enrich::cache().clear();
  security::forget_all_secrets();
  nlohmann::json no_keys = nlohmann::json::object();
  for (const auto& provider : llm::PROVIDER_ORDER) {
    if (!llm::keyed_provider(provider)) continue;
    security::credential_store().write(security::CREDENTIAL_SERVICE, provider, "");
    no_keys[llm::key_setting(provider)] = nullptr;
  }
  update_settings(no_keys);
  llm::reset_llm();
  store::init_db(db_path, std::nullopt, std::nullopt);
  bring_up_after_db(genes);
  logger().info("data.deleted");
  return {};
}

int http_status(LockOutcome outcome) {
  switch (outcome) {
    case LockOutcome::done:
      return 200;
    case LockOutcome::not_applicable:
      return 400;
    case LockOutcome::wrong_passphrase:
      return 401;
    case LockOutcome::invalid_passphrase:
      return 400;
    case LockOutcome::conflict:
      return 409;
    case LockOutcome::still_in_use:
      return 409;
    case LockOutcome::failed:
      return 500;
  }
  return 500;
}

std::optional<std::string> store_busy_message() {
  switch (g_work.load()) {
    case StoreWork::encrypting:
      return "KESTO is busy encrypting your genome store. Try again in a moment.";
    case StoreWork::rekeying:
      return "KESTO is busy re-keying your genome store for the new passphrase. Try again in a "
             "moment.";
    case StoreWork::none:
      break;
  }
  return std::nullopt;
}

std::optional<http::HttpError> store_closed_error(const std::exception& e) {
  if (dynamic_cast<const store::StoreClosed*>(&e) == nullptr) return std::nullopt;
  if (auto busy = store_busy_message()) return http::HttpError(503, *busy);
  if (auto failure = store_start_failure()) {
    return http::HttpError(
        503, "KESTO could not open your genome store: " + text::utf8_prefix(*failure, 300) +
                 ". The file was left as it is.");
  }
  auto s = get_settings();
  if (!s->hosted() && security::encryption_enabled() && !is_unlocked()) {
    return http::HttpError(423,
                           "Your genome is locked. Unlock KESTO with your passphrase to see it.");
  }
  return http::HttpError(503, "The genome store is not open. Restart KESTO and try again.");
}

}  // namespace kesto::api

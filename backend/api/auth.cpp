// Auth group: the passphrase lock over HTTP. The workflow lives in api/lock.*; these handlers
// read the body, call it and turn a refusal into its status.
#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>

#include "api/groups.h"
#include "api/lock.h"

namespace kesto::api {
namespace {

// Wrong passphrases in a row slow the next attempt down. The key derivation already makes each
// guess cost about a second of work; past the first few misses (typing slips) this holds an
// online guesser to one try per pause, doubling up to a minute, where it would otherwise get one
// per derivation, without end. Attempts run one at a time, so parallel guesses wait their turn
// and meet the pause too. The count lives in memory and starts over with the service.
class GuessBrake {
 public:
  static constexpr int FREE_MISSES = 5;
  static constexpr long long MAX_PAUSE_SECONDS = 60;

  template <class Attempt>
  LockResult run(Attempt&& attempt) {
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    if (now < next_) {
      const auto wait = std::chrono::ceil<std::chrono::seconds>(next_ - now).count();
      http::Headers headers;
      headers.set("Retry-After", std::to_string(wait));
      throw http::HttpError(
          429, "Too many wrong passphrases: try again in " + std::to_string(wait) + " s",
          std::move(headers));
    }
    LockResult result = attempt();
    if (result.outcome == LockOutcome::wrong_passphrase) {
      ++misses_;
      if (misses_ >= FREE_MISSES) {
        const long long pause =
            std::min<long long>(MAX_PAUSE_SECONDS, 1LL << std::min(misses_ - FREE_MISSES, 6));
        next_ = std::chrono::steady_clock::now() + std::chrono::seconds(pause);
      }
    } else if (result.ok()) {
      misses_ = 0;
      next_ = {};
    }
    return result;
  }

 private:
  std::mutex mutex_;
  int misses_ = 0;
  std::chrono::steady_clock::time_point next_{};
};

GuessBrake& guess_brake() {
  static GuessBrake brake;
  return brake;
}

const char* DELETE_CONFIRMATION = "delete all my data";

const http::RouteSpec passphrase_body(const char* summary) {
  return {.summary = summary,
          .body = {{.name = "passphrase", .type = http::ParamType::string, .required = true}}};
}

// The answer {"status": done_status}, or the refusal as an error.
http::Response answer(const LockResult& result, const char* done_status) {
  if (!result.ok()) throw http::HttpError(http_status(result.outcome), result.message);
  return http::Response::json({{"status", done_status}});
}

}  // namespace

void mount_auth(http::RouteGroup& g, const GeneWork& genes) {
  g.get("/lock-status",
        [](http::Request&) {
          const LockStatus st = lock_status();
          return http::Response::json({{"locked", st.locked},
                                       {"encryption_enabled", st.encryption_enabled},
                                       {"dev_mode", st.dev_mode}});
        },
        {.summary = "Whether the local store is encrypted and locked"});

  g.post(
      "/enable-encryption",
      [genes](http::Request& req) {
        return answer(enable_encryption(req.json["passphrase"].get<std::string>(), genes),
                      "encryption_enabled");
      },
      passphrase_body("Encrypt the local store with a passphrase"));

  g.post(
      "/unlock",
      [genes](http::Request& req) {
        const std::string passphrase = req.json["passphrase"].get<std::string>();
        return answer(guess_brake().run([&] { return unlock(passphrase, genes); }), "unlocked");
      },
      passphrase_body("Open the encrypted store with the passphrase"));

  g.post("/change-passphrase",
         [genes](http::Request& req) {
           const std::string current = req.json["passphrase"].get<std::string>();
           const std::string next = req.json["new_passphrase"].get<std::string>();
           return answer(guess_brake().run([&] { return change_passphrase(current, next, genes); }),
                         "passphrase_changed");
         },
         {.summary = "Re-encrypt the local store under a new passphrase",
          .body = {{.name = "passphrase", .type = http::ParamType::string, .required = true},
                   {.name = "new_passphrase", .type = http::ParamType::string, .required = true}}});

  g.post("/delete-all-data",
         [genes](http::Request& req) {
           if (req.json["confirm"].get<std::string>() != DELETE_CONFIRMATION) {
             throw http::HttpError(400,
                                   std::string("Type \"") + DELETE_CONFIRMATION + "\" to confirm.");
           }
           return answer(delete_all_data(genes), "deleted");
         },
         {.summary =
              "Delete the genome, the cached knowledge, the lock and keys, and the gene table copy",
          .body = {{.name = "confirm", .type = http::ParamType::string, .required = true}}});

  g.post("/lock", [genes](http::Request&) { return answer(lock_store(genes), "locked"); },
         {.summary = "Close the encrypted store; the key goes with it"});
}

}  // namespace kesto::api

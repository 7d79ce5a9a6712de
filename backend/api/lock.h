// The passphrase lock of the local store: whether it is open, and the operations that enable
// encryption, unlock, change the passphrase, lock, and delete all data. The operations never
// overlap (one lock serialises them), and whichever way one ends, "unlocked" afterwards means
// exactly that the store is open.
//
// Each operation returns a LockResult: `done`, or the refusal that left the store as it was, with
// the sentence to show. An unforeseen failure (the store cannot be opened for another reason)
// still throws, after the operation has put back what it could.
#pragma once

#include <exception>
#include <optional>
#include <string>

#include "api/annotation.h"
#include "http/types.h"

namespace kesto::api {

enum class LockOutcome {
  done,
  not_applicable,      // a hosted service has no passphrase lock
  wrong_passphrase,    // the passphrase opens nothing
  invalid_passphrase,  // a new passphrase shorter than 8 characters
  conflict,            // encryption already enabled, not enabled, or not initialised
  still_in_use,        // requests kept the store busy past the wait
  failed,              // the work failed and was undone; the old state holds
};

struct LockResult {
  LockOutcome outcome = LockOutcome::done;
  std::string message;  // empty for `done`
  bool ok() const { return outcome == LockOutcome::done; }
};

struct LockStatus {
  bool locked = false;
  bool encryption_enabled = false;
  bool dev_mode = false;
};

// True under hosted identity, with the development switch, without encryption, or while the
// encrypted store is open (after unlock or enable; a failed operation leaves it as the store is).
bool is_unlocked();

// What the lock screen needs: hosted services report no encryption and development mode.
LockStatus lock_status();

// Converts the plain store into an encrypted one under `passphrase` (at least 8 characters).
// A busy store is reopened plain; a store already converted keeps its lock entries. The SNPedia
// prefetch pauses while the store is converted.
LockResult enable_encryption(const std::string& passphrase, const GeneWork& genes);

// At start, before the store is opened: an enable that was interrupted after the encrypted file
// replaced the plain one is completed (its pending lock entries become the lock, and the store
// stays locked until the passphrase opens it); one interrupted before that is forgotten.
void settle_interrupted_enable();

// Opens the encrypted store with the passphrase (completing a passphrase change that was
// interrupted after the re-key) and brings the services up (which may start the gene work). Done
// at once without encryption.
LockResult unlock(const std::string& passphrase, const GeneWork& genes);

// Re-encrypts the store under `next` (at least 8 characters). The new lock entries are stored
// beside the old ones first, so a crash at any point leaves a store one of the two opens. The
// SNPedia prefetch pauses while the store is re-keyed.
LockResult change_passphrase(const std::string& current, const std::string& next,
                             const GeneWork& genes);

// Closes the encrypted store and the response cache; the key goes with them. The SNPedia prefetch
// stops first.
LockResult lock_store(const GeneWork& genes);

// Removes the genome store, the response cache, the lock entries, the saved keys and the gene
// table copy, then opens a new empty plain store. The gene work is stopped first.
LockResult delete_all_data(const GeneWork& genes);

// The HTTP status of a refusal (401, 400, 409, 500).
int http_status(LockOutcome outcome);

// While encryption is switched on or the passphrase changed, the store is closed to other
// requests: the sentence saying so (KESTO is busy; try again in a moment). nullopt otherwise.
std::optional<std::string> store_busy_message();

// The answer for a request that reached a closed store: 503 with the busy sentence while
// encryption is switched on or the passphrase changed, 423 with a sentence while the encrypted
// store is locked, 503 when it is closed for another reason; nullopt for any other failure.
std::optional<http::HttpError> store_closed_error(const std::exception& e);

}  // namespace kesto::api

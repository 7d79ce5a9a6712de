// The operating system's credential store, where the user's API keys for hosted model providers
// live in local mode (service "kesto", account = provider name). "Unavailable" is a normal state
// (no Secret Service on the machine, access refused): writes are then skipped and reads find no
// key. Calls block; they are made on request threads.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace kesto::security {

inline constexpr const char* CREDENTIAL_SERVICE = "kesto";

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // false when the key could not be stored (no store, access refused)
  virtual bool write(const std::string& service, const std::string& account,
                     const std::string& secret) = 0;
  // the secret, or nullopt when there is none or the store cannot be read
  virtual std::optional<std::string> read(const std::string& service,
                                          const std::string& account) = 0;
};

// The process-wide credential store (libsecret on Linux).
CredentialStore& credential_store();
// For tests: replace the process-wide store (nullptr restores the platform's).
void set_credential_store_for_tests(std::shared_ptr<CredentialStore> store);

}  // namespace kesto::security

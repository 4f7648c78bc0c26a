#pragma once
// The operating system's credential store: one secret text per account name, under the service
// "vornell". Each call opens what it needs, does one operation and drops it again.

#include <memory>
#include <optional>
#include <string>

namespace vornell::platform {

struct CredentialRead {
  std::optional<std::string> value;  // absent when there is no entry (not an error)
  std::optional<std::string> error;  // the failing step, then the store's own message
};

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  virtual CredentialRead read(const std::string& account) = 0;
  // Creates or overwrites the entry. Returns an error text, or nullopt on success.
  virtual std::optional<std::string> write(const std::string& account,
                                           const std::string& value) = 0;
  // A missing entry counts as deleted. Returns an error text, or nullopt on success.
  virtual std::optional<std::string> remove(const std::string& account) = 0;
};

// The store of the signed-in user (on Linux the Secret Service, through libsecret).
std::unique_ptr<CredentialStore> system_credential_store();

// How the log lines name that store.
const char* system_credential_store_name();

// What the streamer can do when that store does not answer at all.
const char* system_credential_store_advice();

}  // namespace vornell::platform

#pragma once
// SecretStore: stream keys ("dest:" + destination id) and application secrets ("app:" + name) in
// the credential store, never in the settings file. Stateless: every call is one store operation,
// and may block on the store (an unlock prompt, a slow D-Bus peer): never call it under the
// EngineState lock.

#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "platform/credential_store.h"

namespace vornell {

struct EngineState;
class SettingsFile;

// A read's value is absent when nothing is stored (not an error).
using SecretRead = Result<std::optional<std::string>>;

class SecretStore {
 public:
  explicit SecretStore(std::unique_ptr<platform::CredentialStore> backend)
      : m_backend(std::move(backend)) {}

  SecretRead get_key(const std::string& destination_id) const;
  Result<void> put_key(const std::string& destination_id, const std::string& key) const;
  // A key that was never stored counts as deleted.
  Result<void> delete_key(const std::string& destination_id) const;

  SecretRead get_secret(const std::string& name) const;
  // An empty value is refused without touching the store.
  Result<void> put_secret(const std::string& name, const std::string& value) const;

  // Whether the store answers at all (a read that finds nothing is an answer).
  Result<void> check_reachable() const;

 private:
  std::unique_ptr<platform::CredentialStore> m_backend;
};

// At start-up, before anything else runs: moves stream keys that an earlier version kept in the
// settings file into the store (saving the file without them when any moved), then fills every
// destination's in-memory key from the store.
void migrate_plaintext_keys(EngineState& state, const SecretStore& secrets,
                            const SettingsFile& settings);

// The text shown to the streamer when the store does not answer (`error` is the store's own).
std::string unreachable_store_message(const std::string& error);

}  // namespace vornell

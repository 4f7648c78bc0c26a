/*
 * Maps stream keys and application secrets to accounts in the platform's credential store and
 * turns its answers into Result values. The get, put and delete methods each build a prefixed
 * account name, make one backend call and convert the outcome. migrate_plaintext_keys() builds on
 * them at start-up to move keys out of the loaded state and fill them in again from the store.
 */
#include "secrets/secret_store.h"

#include "secrets/api_token.h"
#include "state/engine_state.h"
#include "base/log.h"
#include "state/settings_file.h"

namespace vornell {
namespace {

// The prefixes keep the two kinds apart: a destination with the id "api_token" gets
// "dest:api_token", which cannot collide with the secret "app:api_token".
std::string key_account(const std::string& destination_id) {
  return "dest:" + destination_id;
}
std::string secret_account(const std::string& name) {
  return "app:" + name;
}

// An error becomes a failed result; a missing entry passes through as a success with an empty
// optional, so callers have to test both levels.
SecretRead to_secret_read(platform::CredentialRead read) {
  if (read.error) return Error{std::move(*read.error)};
  return std::move(read.value);
}

Result<void> to_result(std::optional<std::string> error) {
  if (error) return Error{std::move(*error)};
  return ok();
}

}  // namespace

SecretRead SecretStore::get_key(const std::string& destination_id) const {
  return to_secret_read(m_backend->read(key_account(destination_id)));
}

Result<void> SecretStore::put_key(const std::string& destination_id, const std::string& key) const {
  return to_result(m_backend->write(key_account(destination_id), key));
}

Result<void> SecretStore::delete_key(const std::string& destination_id) const {
  return to_result(m_backend->remove(key_account(destination_id)));
}

SecretRead SecretStore::get_secret(const std::string& name) const {
  return to_secret_read(m_backend->read(secret_account(name)));
}

Result<void> SecretStore::put_secret(const std::string& name, const std::string& value) const {
  if (value.empty()) return Error{"refusing to store empty secret"};
  return to_result(m_backend->write(secret_account(name), value));
}

Result<void> SecretStore::check_reachable() const {
  // The API token's entry: the first thing every run reads anyway.
  auto read = get_secret(kApiTokenSecret);
  if (!read) return Error{read.error()};
  return ok();
}

std::string unreachable_store_message(const std::string& error) {
  return std::string("Stream keys cannot be saved: ") + platform::system_credential_store_name() +
         " did not answer (" + error + "). " + platform::system_credential_store_advice();
}

void migrate_plaintext_keys(EngineState& state, const SecretStore& secrets,
                            const SettingsFile& settings) {
  int migrated = 0;
  for (auto& destination : state.destinations) {
    if (!destination.key.empty()) {
      if (auto put = secrets.put_key(destination.id, destination.key); !put) {
        // The key stays usable for this run; the next save drops it from the file.
        log_error("migration: keystore put_key for ", destination.id, " failed: ", put.error());
        // Skipping the read below also keeps an older stored value from replacing this key.
        continue;
      }
      // From here the store is the source: the read below fills the key again, and it stays empty
      // if that read fails.
      destination.key.clear();
      ++migrated;
    }
    // Runs for destinations that had no plaintext key too, which is how keys reach memory on an
    // ordinary start. A failed read or a missing entry leaves the key as it is.
    if (auto stored = secrets.get_key(destination.id); stored && *stored) {
      destination.key = std::move(**stored);
    }
  }
  // With nothing moved the settings file is not rewritten. One successful move is enough to save,
  // even when other destinations failed.
  if (migrated > 0) {
    log_info("keystore: migrated ", migrated, " stream key(s) from settings.json into ",
             platform::system_credential_store_name());
    settings.save(state);
  }
}

}  // namespace vornell

/*
 * Keeps destination keys and named app secrets in one credential backend, told apart by an account
 * prefix. Reads come back as a value or an error, and writes and removals as an optional error.
 * The migration runs on freshly loaded state: it moves keys found there into the store, then fills
 * each destination from it.
 */
#include "app/secret_store.h"

#include "app/engine_state.h"
#include "app/log.h"
#include "app/settings_file.h"

namespace vornell {
namespace {

// The id "a1" gives "dest:a1", while a secret named "a1" gives "app:a1", so the two cannot
// collide. Changing a prefix would orphan entries already stored.
std::string key_account(const std::string& destination_id) {
  return "dest:" + destination_id;
}
std::string secret_account(const std::string& name) {
  return "app:" + name;
}

SecretRead to_secret_read(platform::CredentialRead read) {
  return SecretRead{std::move(read.value), std::move(read.error)};
}

}  // namespace

SecretRead SecretStore::get_key(const std::string& destination_id) const {
  return to_secret_read(m_backend->read(key_account(destination_id)));
}

SecretError SecretStore::put_key(const std::string& destination_id, const std::string& key) const {
  return m_backend->write(key_account(destination_id), key);
}

SecretError SecretStore::delete_key(const std::string& destination_id) const {
  return m_backend->remove(key_account(destination_id));
}

SecretRead SecretStore::get_secret(const std::string& name) const {
  return to_secret_read(m_backend->read(secret_account(name)));
}

SecretError SecretStore::put_secret(const std::string& name, const std::string& value) const {
  if (value.empty()) return std::string("refusing to store empty secret");
  return m_backend->write(secret_account(name), value);
}

void migrate_plaintext_keys(EngineState& state, const SecretStore& secrets,
                            const SettingsFile& settings) {
  int migrated = 0;
  for (auto& destination : state.destinations) {
    if (!destination.key.empty()) {
      if (auto error = secrets.put_key(destination.id, destination.key)) {
        // The key stays usable for this run; the next save drops it from the file.
        log_error("migration: keystore put_key for ", destination.id, " failed: ", *error);
        continue;
      }
      destination.key.clear();
      ++migrated;
    }
    // Destinations that had no key in the file get here too and receive their stored one; without
    // a stored value the field stays unchanged.
    if (auto stored = secrets.get_key(destination.id).value) destination.key = std::move(*stored);
  }
  if (migrated > 0) {
    log_info("keystore: migrated ", migrated, " stream key(s) from settings.json into ",
             platform::system_credential_store_name());
    settings.save(state);
  }
}

}  // namespace vornell

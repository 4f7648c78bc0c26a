// The Secret Service (gnome-keyring, KWallet, ...) through libsecret. Entries carry the attributes
// service="vornell" and account="dest:{id}" / "app:{name}", and the label "{account}.vornell" so
// that they are recognisable in a keyring manager.

#include <libsecret/secret.h>

#include "platform/credential_store.h"

namespace vornell::platform {
namespace {

constexpr const char* kService = "vornell";

// Entries are found by their attributes alone, so ones written by other tools (secret-tool store
// service vornell account dest:1) are found as well.
const SecretSchema* schema() {
  // Static, so the returned pointer stays valid for the whole run. The null name ends the
  // attribute list.
  static const SecretSchema s = {"app.vornell.Credential",
                                 SECRET_SCHEMA_DONT_MATCH_NAME,
                                 {
                                     {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                 },
                                 0,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr};
  return &s;
}

// The lookup table that picks out one account's entry. It has no destroy functions and copies
// nothing: it borrows the characters of `account`, so that string must outlive it and stay
// unchanged. The destructor drops the only reference, so a copy of this struct would release the
// table twice.
struct Attributes {
  GHashTable* table;
  explicit Attributes(const std::string& account)
      : table(g_hash_table_new(g_str_hash, g_str_equal)) {
    g_hash_table_insert(table, const_cast<char*>("service"), const_cast<char*>(kService));
    g_hash_table_insert(table, const_cast<char*>("account"), const_cast<char*>(account.c_str()));
  }
  ~Attributes() { g_hash_table_unref(table); }
};

// Consumes `error`: it is freed here and must not be used afterwards. A null error is accepted and
// yields, for example, "write credential: unknown error".
std::string take_message(const char* step, GError* error) {
  std::string text =
      std::string(step) + ": " + (error && error->message ? error->message : "unknown error");
  if (error) g_error_free(error);
  return text;
}

// The process-wide connection to the service, with an open session for transferring secrets.
SecretService* open_service(std::string* error_text) {
  // On success the caller owns one reference and has to unref it; on null, `error_text` has been
  // filled in.
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  if (!service) *error_text = take_message("open credential store", error);
  return service;
}

// Keeps no state between calls: each operation opens the service, makes one blocking request and
// drops its reference before it looks at the outcome. No cancellable is passed, so a call can last
// as long as the keyring's unlock prompt stays open.
class LibsecretStore : public CredentialStore {
 public:
  CredentialRead read(const std::string& account) override {
    CredentialRead result;
    std::string error_text;
    SecretService* service = open_service(&error_text);
    if (!service) {
      result.error = error_text;
      return result;
    }
    Attributes attributes(account);
    GError* error = nullptr;
    SecretValue* value =
        secret_service_lookup_sync(service, schema(), attributes.table, nullptr, &error);
    g_object_unref(service);
    if (error) {
      result.error = take_message("read credential", error);
      return result;
    }
    // Null without an error means no entry matches; the result then carries neither a value nor an
    // error, which is how a caller tells "not stored" from "failed".
    if (value) {
      gsize length = 0;
      const gchar* bytes = secret_value_get(value, &length);
      // The bytes belong to `value`, so they are copied before the unref. Passing the length keeps
      // any zero bytes inside the secret.
      result.value = std::string(bytes, length);
      secret_value_unref(value);
    }
    return result;
  }

  std::optional<std::string> write(const std::string& account, const std::string& value) override {
    std::string error_text;
    SecretService* service = open_service(&error_text);
    if (!service) return error_text;
    Attributes attributes(account);
    // For display only, "dest:1" giving "dest:1.vornell"; lookups go by the attributes.
    std::string label = account + "." + kService;
    SecretValue* secret =
        secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain");
    GError* error = nullptr;
    // An entry in the default collection with the same attributes is replaced, so writing an
    // account again updates it rather than adding a second one.
    gboolean ok =
        secret_service_store_sync(service, schema(), attributes.table, SECRET_COLLECTION_DEFAULT,
                                  label.c_str(), secret, nullptr, &error);
    secret_value_unref(secret);
    g_object_unref(service);
    // A refusal that comes without an error object is still reported, through the null case of
    // take_message.
    if (!ok || error) return take_message("write credential", error);
    return std::nullopt;
  }

  std::optional<std::string> remove(const std::string& account) override {
    std::string error_text;
    SecretService* service = open_service(&error_text);
    if (!service) return error_text;
    Attributes attributes(account);
    GError* error = nullptr;
    // FALSE without an error means there was nothing to delete.
    secret_service_clear_sync(service, schema(), attributes.table, nullptr, &error);
    g_object_unref(service);
    // Only `error` decides the outcome, so removing the same account twice succeeds both times.
    if (error) return take_message("delete credential", error);
    return std::nullopt;
  }
};

}  // namespace

std::unique_ptr<CredentialStore> system_credential_store() {
  // Nothing is contacted here; an absent keyring service first shows up as the error of a read,
  // write or remove.
  return std::make_unique<LibsecretStore>();
}

const char* system_credential_store_name() {
  return "the Secret Service keyring";
}

const char* system_credential_store_advice() {
  return "Install gnome-keyring (sudo apt install gnome-keyring) or another Secret Service "
         "provider such as KeePassXC, then log out and back in.";
}

}  // namespace vornell::platform

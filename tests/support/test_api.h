#pragma once
// The local API started the way the program starts it (state, secret store, tokens, the bound
// server), for the in-process API tests and the API test server.

#include <memory>
#include <string>
#include <utility>

#include "api/api_server.h"
#include "platform/credential_store.h"
#include "secrets/api_token.h"
#include "secrets/secret_store.h"
#include "state/engine_state.h"
#include "state/settings_file.h"
#include "web_services_config.h"

namespace vornell::testing {

struct TestApi {
  // Binds 127.0.0.1:`port` (0: any free port); `bind_error` says why when `server` is null.
  TestApi(EngineState initial, SettingsFile settings,
          std::unique_ptr<platform::CredentialStore> store, uint16_t port,
          api::UnchangedHold hold = {})
      : state(std::move(initial), std::move(settings)), secrets(std::move(store)), tokens(secrets) {
    auto bound = api::ApiServer::bind(
        {state, secrets, tokens, std::string(web_services::kServiceBase)}, port, hold);
    if (bound) {
      server = std::move(bound).value();
    } else {
      bind_error = bound.error();
    }
  }

  // The program's start-up of the state: the settings file, with plain-text keys moved into the
  // store.
  static EngineState load_state(const SettingsFile& settings, const SecretStore& secrets) {
    EngineState initial = settings.load();
    migrate_plaintext_keys(initial, secrets, settings);
    return initial;
  }

  SharedState state;
  SecretStore secrets;
  Tokens tokens;
  std::unique_ptr<api::ApiServer> server;
  std::string bind_error;
};

}  // namespace vornell::testing

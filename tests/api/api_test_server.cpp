// api_test_server: the real local API (every route, the real page archive, the real secret store)
// on a settings folder of the caller's choosing, for tests that drive the pages in a browser.
//
//   api_test_server --settings-dir DIR [--port N] [--connected]
//
// Prints "listening on 127.0.0.1:PORT", then "api token: HEX" and "overlay token: HEX", one line
// each on standard output, and serves until killed. The program's log lines go to standard error.
// The secret store is the Secret Service of DBUS_SESSION_BUS_ADDRESS (start a keyring first).
// --connected pretends a source is connected (live, connected since start).

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include "api/api_server.h"
#include "app/app_shared.h"
#include "app/log.h"
#include "platform/credential_store.h"

int main(int argc, char** argv) {
  using namespace vornell;
  std::filesystem::path settings_dir;
  long port = 0;
  bool connected = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--settings-dir" && i + 1 < argc) {
      settings_dir = argv[++i];
    } else if (arg == "--port" && i + 1 < argc) {
      port = std::strtol(argv[++i], nullptr, 10);
    } else if (arg == "--connected") {
      connected = true;
    } else {
      std::cerr << "usage: api_test_server --settings-dir DIR [--port N] [--connected]\n";
      return 2;
    }
  }
  if (settings_dir.empty() || port < 0 || port > 65535) {
    std::cerr << "usage: api_test_server --settings-dir DIR [--port N] [--connected]\n";
    return 2;
  }

  // Standard output carries only the lines a caller parses.
  set_log_sink([](LogStream, const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
  });

  std::filesystem::create_directories(settings_dir);
  SettingsFile settings(settings_dir / "settings.json");
  EngineState initial = settings.load();
  SecretStore secrets(platform::system_credential_store());
  migrate_plaintext_keys(initial, secrets, settings);
  if (connected) {
    initial.is_connected = true;
    initial.connected_since = Clock::now();
    initial.mode = mode::live;
  }
  AppShared app(std::move(initial), settings, std::move(secrets));

  std::string error;
  auto server = api::ApiServer::bind(app, static_cast<uint16_t>(port), &error);
  if (!server) {
    std::cerr << "bind 127.0.0.1:" << port << ": " << error << "\n";
    return 1;
  }
  server->start();
  std::string api_token = api_token_value(app);
  std::string overlay_token = overlay_token_value(app);
  std::printf("listening on 127.0.0.1:%u\napi token: %s\noverlay token: %s\n",
              static_cast<unsigned>(server->port()), api_token.c_str(), overlay_token.c_str());
  std::fflush(stdout);
  while (true) std::this_thread::sleep_for(std::chrono::hours(1));
}

// api_test_server: the program's real local API (every route, the page archive, the system's secret
// store) on a settings folder of the caller's choosing, for the page tests and the keyring tests,
// with a control channel on standard input that sets the engine's live fields the way the playout
// would, so that a page can be watched repainting every state without an encoder.
//
//   api_test_server --settings-dir DIR [--port N] [--connected]
//
// Prints "listening on 127.0.0.1:PORT", "api token: HEX", "overlay token: HEX" and
// "overlay url: URL" on standard output. Then reads lines "set key=value ..." from standard input,
// applies them under the state lock and answers "ok". Keys: connected (0/1), mode, uptime (seconds
// since the source connected), delay (target delay in ms), progress (build fraction), bitrate
// (bit/s), filled (buffered seconds), buffer (protective buffer seconds), in and out (packet
// counters), tail (milliseconds of delayed output still to play after the encoder stopped), grace
// (milliseconds from now until the output ends unless the source comes back; 0 clears it), dumps
// (dump count), dumpms (milliseconds the last dump removed) and dumpage (milliseconds since it).
// --connected starts with a live source. Ends when standard input closes.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>

#include "base/log.h"
#include "platform/credential_store.h"
#include "support/test_api.h"

namespace {

using vornell::EngineState;

bool apply(EngineState& s, const std::string& key, const std::string& value) {
  if (key == "connected") {
    s.is_connected = value == "1";
    if (!s.is_connected) s.connected_since.reset();
    else if (!s.connected_since) s.connected_since = vornell::Clock::now();
  } else if (key == "mode") {
    s.mode = value;
  } else if (key == "uptime") {
    s.connected_since = vornell::Clock::now() - std::chrono::seconds(std::stoll(value));
  } else if (key == "delay") {
    s.target_delay_ms = std::stoull(value);
  } else if (key == "progress") {
    s.build_progress = std::stod(value);
  } else if (key == "bitrate") {
    s.measured_bitrate_bps = std::stoull(value);
  } else if (key == "filled") {
    s.buffer_filled_secs = static_cast<uint32_t>(std::stoul(value));
  } else if (key == "buffer") {
    s.protective_buffer_secs = static_cast<uint32_t>(std::stoul(value));
  } else if (key == "in") {
    s.packets_in = std::stoull(value);
  } else if (key == "out") {
    s.packets_out = std::stoull(value);
  } else if (key == "tail") {
    s.tail_remaining_ms = std::stoull(value);
  } else if (key == "grace") {
    const auto ms = std::stoll(value);
    if (ms > 0) {
      s.grace_ends_at = vornell::Clock::now() + std::chrono::milliseconds(ms);
    } else {
      s.grace_ends_at.reset();
    }
  } else if (key == "dumps") {
    s.dump_count = std::stoull(value);
  } else if (key == "dumpms") {
    s.last_dump_ms = std::stoull(value);
  } else if (key == "dumpage") {
    s.last_dump_at = vornell::Clock::now() - std::chrono::milliseconds(std::stoll(value));
  } else {
    return false;
  }
  return true;
}

int usage() {
  std::cerr << "usage: api_test_server --settings-dir DIR [--port N] [--connected]\n";
  return 2;
}

}  // namespace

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
      return usage();
    }
  }
  if (settings_dir.empty() || port < 0 || port > 65535) return usage();

  // Standard output carries only the lines the tests parse.
  set_log_sink([](LogStream, const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
  });

  std::filesystem::create_directories(settings_dir);
  SettingsFile settings(settings_dir / "settings.json");
  EngineState initial =
      testing::TestApi::load_state(settings, SecretStore(platform::system_credential_store()));
  if (connected) {
    initial.is_connected = true;
    initial.connected_since = Clock::now();
    initial.mode = mode::live;
  }
  testing::TestApi app(std::move(initial), settings, platform::system_credential_store(),
                       static_cast<uint16_t>(port));
  if (!app.server) {
    std::cerr << "bind 127.0.0.1:" << port << ": " << app.bind_error << "\n";
    return 1;
  }
  auto& server = app.server;
  server->start();
  std::printf("listening on 127.0.0.1:%u\napi token: %s\noverlay token: %s\noverlay url: %s\n",
              static_cast<unsigned>(server->port()), app.tokens.api_token().c_str(),
              app.tokens.overlay_token().c_str(), app.tokens.overlay_url().c_str());
  std::fflush(stdout);

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string verb;
    words >> verb;
    if (verb != "set") {
      std::cerr << "unknown command: " << line << "\n";
      continue;
    }
    bool good = true;
    app.state.write([&](EngineState& s) {
      std::string pair;
      while (words >> pair) {
        auto eq = pair.find('=');
        try {
          if (eq == std::string::npos || !apply(s, pair.substr(0, eq), pair.substr(eq + 1))) good = false;
        } catch (const std::exception&) {
          good = false;
        }
      }
    });
    if (!good) std::cerr << "bad field in: " << line << "\n";
    std::printf("ok\n");
    std::fflush(stdout);
  }
  server->stop();
  return 0;
}

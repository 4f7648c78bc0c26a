#pragma once
// What every handler gets: the engine state, the secret store and tokens, the server's own port
// (for the Host and Origin checks), the maker's service address and the wall clock used for new
// destination ids.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "api/desktop_effects.h"
#include "base/set_once.h"
#include "secrets/api_token.h"
#include "secrets/secret_store.h"
#include "state/engine_state.h"

namespace vornell::api {

// Milliseconds since 1970-01-01 UTC; 0 for a clock before that.
inline uint64_t wall_clock_ms() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

// What the server is built from; every reference outlives the server.
struct ApiServices {
  SharedState& state;
  const SecretStore& secrets;
  Tokens& tokens;
  std::string service_base;  // the maker's web service, no trailing slash (plug-in download)
};

class LanControl;

struct ApiContext {
  ApiContext(const ApiServices& services, uint16_t own_port)
      : state(services.state),
        secrets(services.secrets),
        tokens(services.tokens),
        service_base(services.service_base),
        port(own_port) {}
  ApiContext(const ApiContext&) = delete;
  ApiContext& operator=(const ApiContext&) = delete;

  SharedState& state;
  const SecretStore& secrets;
  Tokens& tokens;
  const std::string service_base;
  uint16_t port;
  // Set once the desktop exists; until then window and run-at-startup effects are skipped.
  SetOnce<DesktopEffects*> desktop;
  // What the streamer should know about the FFmpeg the program runs (one older than 6.1 cannot
  // take HEVC or AV1), for the settings page; set once at start, after the version was read.
  SetOnce<std::string> ffmpeg_notice;
  std::function<uint64_t()> now_ms = wall_clock_ms;
  // The LAN listener, which follows the preferences; set by the server that owns it.
  LanControl* lan = nullptr;

  // New destination ids: the clock, raised past every id in use and every id handed out before,
  // so two additions in one millisecond never share an id (and with it a stored key).
  std::mutex id_mutex;
  std::optional<uint64_t> last_destination_id;
};

}  // namespace vornell::api

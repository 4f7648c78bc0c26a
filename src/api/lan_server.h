#pragma once
// Control from other devices on the network (off unless the streamer turns it on): a second
// listener on every address of this computer, at the `lan_port` preference, that answers only the
// four Stream Deck routes — GET /api/sd/status (long-polled as on the loopback API), POST
// /api/sd/delay, /api/sd/skip and /api/sd/dump — with the same handlers, so that Companion on
// another computer needs only the address, the port and the LAN token. Every other request is 404
// and never reaches a handler. Each request passes, in this order: the peer's rate limit (429),
// the Host check (403), the route (404) and the LAN token in `x-vornell-token` (401; the API token
// does not open it). No cross-origin headers at all: no web page is meant to call it.
//
// LanControl starts, stops and moves the listener as the preferences change, at once. A port it
// cannot bind is logged and shown on the settings page; the loopback API and the streams go on
// either way.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/api_context.h"
#include "api/lan_guard.h"
#include "api/unchanged_answer.h"

namespace vornell::api {

struct LanStatus {
  bool enabled = false;
  uint16_t port = 0;  // the preference; while listening, the port bound
  bool listening = false;
  std::string error;  // why the listener could not start; empty when it did (or is off)
  // What to type into Companion on another device: "http://192.168.1.20:3001", IPv4 first.
  std::vector<std::string> addresses;
};

inline constexpr const char* kLanTokenRefused = "missing or invalid token";
inline constexpr const char* kLanTooManyRequests = "too many requests";
inline constexpr const char* kLanShutOut = "too many wrong tokens; try again in a minute";

class LanControl {
 public:
  LanControl(ApiContext& ctx, UnchangedHold hold);
  ~LanControl();
  LanControl(const LanControl&) = delete;
  LanControl& operator=(const LanControl&) = delete;

  // Brings the listener in line with `lan_control` and `lan_port`: starts it, stops it, or moves
  // it to another port. A listener that failed to start is tried again.
  void follow_settings();
  // Stops the listener (the program's end); the preference is left as it is.
  void stop();

  LanStatus status();
  // The port bound, while listening.
  std::optional<uint16_t> listening_port();

  // Other limits for the next listener started (tests).
  void use_limits(PeerLimitSettings limits);

 private:
  struct Listener;
  ApiContext& m_ctx;
  const UnchangedHold m_hold;
  std::mutex m_mutex;
  // Outlives the listeners, so that turning it off and on again does not lift a lockout.
  std::shared_ptr<PeerLimits> m_limits;
  std::unique_ptr<Listener> m_listener;
  std::optional<uint16_t> m_started_for;  // the preference the listener (or its error) is for
  std::string m_error;
};

}  // namespace vornell::api

#pragma once
// What every handler gets: the process-wide handles, the server's own port (for the Host and Origin
// checks) and the wall clock used for new destination ids.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "app/app_shared.h"

namespace vornell::api {

// Milliseconds since 1970-01-01 UTC; 0 for a clock before that.
inline uint64_t wall_clock_ms() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

struct ApiContext {
  ApiContext(AppShared& shared, uint16_t own_port) : app(shared), port(own_port) {}
  ApiContext(const ApiContext&) = delete;
  ApiContext& operator=(const ApiContext&) = delete;

  AppShared& app;
  uint16_t port;
  std::function<uint64_t()> now_ms = wall_clock_ms;

  // New destination ids: the clock, raised past every id in use and every id handed out before,
  // so two additions in one millisecond never share an id (and with it a stored key).
  std::mutex id_mutex;
  std::optional<uint64_t> last_destination_id;
};

}  // namespace vornell::api

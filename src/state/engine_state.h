#pragma once
// EngineState: the one record the whole program shares — the streamer's settings (persisted in
// settings.json) and the engine's live fields (never persisted) — and SharedState, the process-wide
// reader-writer lock around it.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "state/settings_file.h"

namespace vornell {

// Values of EngineState::mode.
namespace mode {
inline constexpr const char* disconnected = "disconnected";
inline constexpr const char* live = "live";
inline constexpr const char* building = "building";
inline constexpr const char* vornell = "vornell";  // the time-shifted state
}  // namespace mode

inline constexpr const char* kPrimaryInput = "horizontal";

// The lengths a dump may have, in seconds.
inline constexpr uint32_t kMinDumpSecs = 1;
inline constexpr uint32_t kMaxDumpSecs = 60;

// The LAN listener's port (see api/lan_server.h): not below 1024 (a system port) and neither of the
// program's own, the local API (3000) and the encoder's ingest (1935).
inline constexpr uint16_t kDefaultLanPort = 3001;
inline bool lan_port_allowed(uint64_t port) {
  return port >= 1024 && port <= 65535 && port != 3000 && port != 1935;
}

// A press of DUMP: erase the newest `ms` of held stream, measured back from `at`.
struct DumpRequest {
  uint64_t serial = 0;
  uint64_t ms = 0;
  Instant at{};
};

// A running output as the dump requests see it: the last request it took, and the time by which
// it ticks again at the latest (it sleeps no longer, and a request wakes it sooner).
struct DumpTaker {
  uint64_t output = 0;
  uint64_t taken = 0;
  Instant tick_by{};
};

struct StreamDestination {
  std::string id;
  std::string name;
  std::string platform;
  std::string url;
  std::string key;  // in memory only; lives in the credential store, never in the file
  bool key_set = false;
  bool enabled = false;
  std::string input = kPrimaryInput;
  bool cloaked = false;

  // Which ingest feeds it; an empty input means the primary one.
  const std::string& effective_input() const;

  bool operator==(const StreamDestination&) const = default;
};

struct EngineState {
  // Settings, in the order they are written to settings.json.
  uint32_t protective_buffer_secs = 60;
  bool chatbot_publish_enabled = false;
  std::string keybind_toggle_delay = "Ctrl+Shift+D";
  std::string keybind_skip_live = "Ctrl+Shift+L";
  std::string keybind_overlay_toggle = "Ctrl+Shift+O";
  uint64_t hk_toggle_delay_ms = 30000;
  bool main_always_on_top = false;
  std::string keybind_overlay_action = "fg_min";
  bool run_at_startup = false;
  std::string overlay_style = "icon";
  uint32_t overlay_bg_opacity = 85;
  std::string overlay_color = "purple";
  bool overlay_show_badge = true;
  bool overlay_show_popup = false;
  bool overlay_show_icon = true;
  std::vector<StreamDestination> destinations;
  bool vertical_enabled = false;
  uint16_t vertical_port = 1936;
  // When the encoder stops: true plays the delayed tail to the end and bridges a drop-out shorter
  // than the delay (plus a short grace); false cuts every destination at once.
  bool finish_tail = true;
  uint32_t dump_secs = 10;  // how much a dump erases when it names no length: 1 to 60
  std::string keybind_dump = "Ctrl+Alt+Shift+D";
  bool overlay_show_dump = false;
  // Whether other devices on the network may use the Stream Deck routes (with the LAN token).
  bool lan_control = false;
  uint16_t lan_port = kDefaultLanPort;

  // Live fields: every run starts here.
  std::string mode = mode::disconnected;
  std::optional<Instant> connected_since;
  uint64_t target_delay_ms = 0;
  uint64_t packets_in = 0;
  uint64_t packets_out = 0;
  double build_progress = 0.0;
  uint64_t measured_bitrate_bps = 0;
  uint32_t buffer_filled_secs = 0;
  bool is_connected = false;
  bool skip_requested = false;
  // Delayed output still to play after the source ended (0 while a source is connected).
  uint64_t tail_remaining_ms = 0;
  // When the primary output ends unless a source comes back: set while it waits in its grace
  // (after the delayed tail has played, or at once when the source ends at delay 0).
  std::optional<Instant> grace_ends_at;
  // Dumps asked for and not yet taken by every running output, oldest first, and the running
  // outputs that take them (see engine_control.h). dump_request_ms is the newest request's length
  // while one waits.
  std::vector<DumpRequest> dump_requests;
  std::vector<DumpTaker> dump_takers;
  uint64_t dump_serial = 0;  // of the newest request
  std::optional<uint64_t> dump_request_ms;
  // The dumps that removed something, and the last one.
  uint64_t dump_count = 0;
  uint64_t last_dump_ms = 0;
  std::optional<Instant> last_dump_at;
  std::string chatbot_seed;

  // "live" when a source is connected, else "disconnected": the mode of an undelayed stream.
  const char* undelayed_mode() const { return is_connected ? mode::live : mode::disconnected; }

  // Drops the dump requests every running output has taken (all of them when none runs).
  void forget_taken_dumps() {
    uint64_t taken = dump_serial;
    for (const DumpTaker& t : dump_takers) taken = std::min(taken, t.taken);
    std::erase_if(dump_requests, [taken](const DumpRequest& r) { return r.serial <= taken; });
    dump_request_ms.reset();
    if (!dump_requests.empty()) dump_request_ms = dump_requests.back().ms;
  }
};

// The process-wide lock around EngineState. Hold it for short sections only, never across I/O: the
// settings save writes a copy taken under the lock after the lock is released.
class SharedState {
 public:
  SharedState(EngineState initial, SettingsFile settings)
      : m_state(std::move(initial)), m_settings(std::move(settings)) {}

  SharedState(const SharedState&) = delete;
  SharedState& operator=(const SharedState&) = delete;

  template <typename F>
  decltype(auto) read(F&& f) const {
    std::shared_lock lock(m_mutex);
    return std::forward<F>(f)(std::as_const(m_state));
  }

  template <typename F>
  decltype(auto) write(F&& f) {
    std::unique_lock lock(m_mutex);
    return std::forward<F>(f)(m_state);
  }

  // Changes a setting under the write lock, then saves the file. The state is copied (and numbered)
  // before the lock is released and written after it, so readers never wait for the disk; saves
  // are written one at a time, and a copy older than the one last written is dropped, so the file
  // always ends with the newest settings.
  template <typename F>
  decltype(auto) write_and_save(F&& f) {
    // Destroyed in reverse order when `f` returns (or throws): the copy is taken under the lock,
    // then the lock is released, then the copy is saved.
    struct SaveAfterUnlock {
      SharedState& self;
      std::optional<EngineState> copy;
      uint64_t number = 0;
      ~SaveAfterUnlock() {
        if (copy) self.save_in_order(*copy, number);
      }
    } save{*this, std::nullopt};
    std::unique_lock lock(m_mutex);
    struct CopyBeforeUnlock {
      SharedState& self;
      SaveAfterUnlock& save;
      ~CopyBeforeUnlock() {
        try {
          save.copy = self.m_state;
          save.number = ++self.m_changes;
        } catch (...) {  // no memory for the copy: this save is dropped, the next one writes
        }
      }
    } copy{*this, save};
    return std::forward<F>(f)(m_state);
  }

  EngineState snapshot() const {
    return read([](const EngineState& s) { return s; });
  }

  const SettingsFile& settings() const { return m_settings; }

 private:
  void save_in_order(const EngineState& copy, uint64_t number) {
    std::lock_guard lock(m_save_mutex);
    if (number <= m_saved) return;  // a later change is on disk already
    m_settings.save(copy);
    m_saved = number;
  }

  mutable std::shared_mutex m_mutex;
  EngineState m_state;
  SettingsFile m_settings;
  uint64_t m_changes = 0;  // under m_mutex: the number of the last change copied for saving

  std::mutex m_save_mutex;  // one file write at a time
  uint64_t m_saved = 0;     // under m_save_mutex: the number of the last copy written
};

}  // namespace vornell

#pragma once
// The engine's control surface. The engine has no command queue: these operations change
// EngineState under its lock and return at once; the playout carries out the consequences on its
// next tick.

#include <cstdint>
#include <optional>
#include <string>

#include "state/engine_state.h"

namespace vornell {

inline constexpr uint64_t kMaxDelayMs = 300'000;
inline constexpr uint32_t kMaxBufferSecs = 300;
inline constexpr uint64_t kFallbackArmDelayMs = 30'000;

struct EngineStatus {
  bool is_connected = false;
  uint64_t delay_ms = 0;
  uint64_t packets_in = 0;
  uint64_t packets_out = 0;
  std::string status;
  uint64_t uptime_secs = 0;
  double build_progress = 0.0;
  uint64_t target_delay_ms = 0;
  std::string mode;
  uint64_t measured_bitrate_bps = 0;
  uint32_t protective_buffer_secs = 0;
  uint32_t buffer_filled_secs = 0;
  uint64_t tail_remaining_ms = 0;
  uint64_t grace_remaining_ms = 0;
  uint64_t dump_count = 0;
  uint64_t last_dump_ms = 0;
  uint64_t last_dump_age_ms = 0;
};

struct BufferStatus {
  uint32_t protective_buffer_secs = 0;
  uint32_t buffer_filled_secs = 0;
  uint64_t measured_bitrate_bps = 0;
  uint32_t max_buffer_secs = kMaxBufferSecs;
};

EngineStatus get_status(const SharedState& state, Instant now = Clock::now());
// Caps at 300000 ms (with a log line). A delay of 0 switches to live at once; any other value takes
// effect on the next playout tick.
EngineStatus set_delay(SharedState& state, uint64_t delay_ms);
// The delay moved by `delta_ms` up or down from the one set, clamped like set_delay's, in one
// write: two steps from two surfaces at the same instant both count.
EngineStatus step_delay(SharedState& state, int64_t delta_ms);
// Drops the whole buffer, history included, on the next tick and plays live.
EngineStatus skip_to_live(SharedState& state);
// Stores min(secs, 300), raised to the target delay in whole seconds; saves the settings file.
BufferStatus set_protective_buffer(SharedState& state, uint32_t secs);
BufferStatus get_buffer_status(const SharedState& state);
// Dump: asks every running output to erase the newest `seconds` (else the configured length) of
// the stream it still holds, measured back from `now`, the moment of the press. Only while the
// output runs delayed (at delay 0 nothing is held back) and some output runs: a request no output
// takes is dropped at once, so that it never cuts into a stream that starts later. Returns at once
// (the hotkey); false when there was nothing to ask.
bool request_dump(SharedState& state, std::optional<uint32_t> seconds = std::nullopt,
                  Instant now = Clock::now());
// The same, then answers the status once every running output has carried the request out (the
// routes: dump_count and last_dump_ms tell what was cut). It waits on the playouts' wake signal,
// never by polling, and only for outputs that are ticking: with none running it answers at once,
// and an output that is past the time by which it promised to tick is not waited for (it carries
// the request out when it ticks again).
EngineStatus dump(SharedState& state, std::optional<uint32_t> seconds = std::nullopt);

// How long past an output's promised tick a dump's answer still waits for it: a tick that starts
// destinations (FFmpeg processes) may come that much late.
inline constexpr std::chrono::milliseconds kDumpTickLateness{100};

// The "toggle" hotkey: arms hk_toggle_delay_ms (30000 when 0, at most 300000) if no delay is set.
void arm_delay(SharedState& state);

}  // namespace vornell

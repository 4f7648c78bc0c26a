#include "rtmp_engine/engine_control.h"

#include <algorithm>
#include <thread>

#include "base/log.h"
#include "rtmp_engine/playout_wake.h"

namespace vornell {

EngineStatus get_status(const SharedState& state, Instant now) {
  return state.read([now](const EngineState& s) {
    EngineStatus st;
    st.is_connected = s.is_connected;
    st.delay_ms = s.target_delay_ms;
    st.packets_in = s.packets_in;
    st.packets_out = s.packets_out;
    st.status = s.mode;
    if (s.connected_since && now > *s.connected_since) {
      st.uptime_secs = static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::seconds>(now - *s.connected_since).count());
    }
    st.build_progress = s.build_progress;
    st.target_delay_ms = s.target_delay_ms;
    st.mode = s.mode;
    st.measured_bitrate_bps = s.measured_bitrate_bps;
    st.protective_buffer_secs = s.protective_buffer_secs;
    st.buffer_filled_secs = s.buffer_filled_secs;
    st.tail_remaining_ms = s.tail_remaining_ms;
    st.dump_count = s.dump_count;
    st.last_dump_ms = s.last_dump_ms;
    if (s.last_dump_at && now > *s.last_dump_at) {
      st.last_dump_age_ms = static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(now - *s.last_dump_at).count());
    }
    return st;
  });
}

bool request_dump(SharedState& state, std::optional<uint32_t> seconds) {
  const bool requested = state.write([&](EngineState& s) {
    if (s.target_delay_ms == 0) return false;
    const uint32_t secs = std::clamp(seconds.value_or(s.dump_secs), kMinDumpSecs, kMaxDumpSecs);
    s.dump_request_ms = uint64_t{secs} * 1000;
    return true;
  });
  if (requested) PlayoutWake::instance().notify();
  return requested;
}

EngineStatus dump(SharedState& state, std::optional<uint32_t> seconds) {
  if (request_dump(state, seconds)) {
    // The playout takes the request on its next tick; without a running output nobody does.
    const Instant give_up = Clock::now() + std::chrono::milliseconds(200);
    auto pending = [&] {
      return state.read([](const EngineState& s) { return s.dump_request_ms; });
    };
    while (pending() && Clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    state.write([](EngineState& s) { s.dump_request_ms.reset(); });
  }
  return get_status(state);
}

EngineStatus set_delay(SharedState& state, uint64_t delay_ms) {
  uint64_t v = std::min(delay_ms, kMaxDelayMs);
  if (delay_ms > kMaxDelayMs) {
    log_info("Delay request ", delay_ms, "ms exceeds cap; clamped to ", v, "ms (", v / 1000, "s).");
  }
  state.write([v](EngineState& s) {
    s.target_delay_ms = v;
    if (v == 0) {
      s.mode = s.undelayed_mode();
      s.build_progress = 0.0;
    }
  });
  PlayoutWake::instance().notify();
  log_info("Delay set to ", v, "ms");
  return get_status(state);
}

EngineStatus skip_to_live(SharedState& state) {
  state.write([](EngineState& s) {
    s.skip_requested = true;
    s.target_delay_ms = 0;
    s.build_progress = 0.0;
    s.mode = s.undelayed_mode();
  });
  PlayoutWake::instance().notify();
  return get_status(state);
}

BufferStatus set_protective_buffer(SharedState& state, uint32_t secs) {
  uint32_t stored = state.write_and_save([secs](EngineState& s) {
    auto target_secs = static_cast<uint32_t>(s.target_delay_ms / 1000);
    s.protective_buffer_secs = std::max(std::min(secs, kMaxBufferSecs), target_secs);
    return s.protective_buffer_secs;
  });
  log_info("Protective buffer set to ", stored, "s");
  return get_buffer_status(state);
}

BufferStatus get_buffer_status(const SharedState& state) {
  return state.read([](const EngineState& s) {
    BufferStatus b;
    b.protective_buffer_secs = s.protective_buffer_secs;
    b.buffer_filled_secs = s.buffer_filled_secs;
    b.measured_bitrate_bps = s.measured_bitrate_bps;
    return b;
  });
}

void arm_delay(SharedState& state) {
  state.write([](EngineState& s) {
    if (s.target_delay_ms != 0) return;
    uint64_t armed = s.hk_toggle_delay_ms == 0 ? kFallbackArmDelayMs : s.hk_toggle_delay_ms;
    // The stored value comes straight from the settings page; an hour of stream in memory is no
    // delay.
    s.target_delay_ms = std::min(armed, kMaxDelayMs);
    s.mode = mode::building;
    s.build_progress = 0.0;
  });
  PlayoutWake::instance().notify();
}

}  // namespace vornell

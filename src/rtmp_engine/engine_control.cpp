#include "rtmp_engine/engine_control.h"

#include <algorithm>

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
    if (s.grace_ends_at && *s.grace_ends_at > now) {
      // Rounded up: 0 only once the output may end.
      st.grace_remaining_ms = static_cast<uint64_t>(
          std::chrono::ceil<std::chrono::milliseconds>(*s.grace_ends_at - now).count());
    }
    st.dump_count = s.dump_count;
    st.last_dump_ms = s.last_dump_ms;
    if (s.last_dump_at && now > *s.last_dump_at) {
      st.last_dump_age_ms = static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(now - *s.last_dump_at).count());
    }
    return st;
  });
}

namespace {

// Queues a dump for the running outputs; its serial, or nothing when no output would take it.
std::optional<uint64_t> place_dump_request(SharedState& state, std::optional<uint32_t> seconds,
                                           Instant now) {
  auto serial = state.write([&](EngineState& s) -> std::optional<uint64_t> {
    if (s.target_delay_ms == 0 || s.dump_takers.empty()) return std::nullopt;
    const uint32_t secs = std::clamp(seconds.value_or(s.dump_secs), kMinDumpSecs, kMaxDumpSecs);
    s.dump_requests.push_back({++s.dump_serial, uint64_t{secs} * 1000, now});
    s.dump_request_ms = uint64_t{secs} * 1000;
    return s.dump_serial;
  });
  if (serial) PlayoutWake::instance().notify();
  return serial;
}

// Until when an answer waits for request `serial`: the latest promised tick of the outputs that
// have not taken it yet and still tick; nothing when there is none.
std::optional<Instant> dump_wait_until(const EngineState& s, uint64_t serial, Instant now) {
  std::optional<Instant> until;
  for (const DumpTaker& t : s.dump_takers) {
    if (t.taken >= serial) continue;
    const Instant limit = t.tick_by + kDumpTickLateness;
    if (limit > now) until = std::max(until.value_or(limit), limit);
  }
  return until;
}

}  // namespace

bool request_dump(SharedState& state, std::optional<uint32_t> seconds, Instant now) {
  return place_dump_request(state, seconds, now).has_value();
}

EngineStatus dump(SharedState& state, std::optional<uint32_t> seconds) {
  const std::optional<uint64_t> serial = place_dump_request(state, seconds, Clock::now());
  // A playout notifies the wake signal when it has taken requests and when its output ends.
  PlayoutWake& wake = PlayoutWake::instance();
  while (serial) {
    const uint64_t seen = wake.generation();
    const Instant now = Clock::now();
    const auto until =
        state.read([&](const EngineState& s) { return dump_wait_until(s, *serial, now); });
    if (!until) break;
    wake.wait_until(*until, seen);
  }
  return get_status(state);
}

namespace {

// A new target: at 0 the output is live (or waits for a source) at once.
void apply_target(EngineState& s, uint64_t target_ms) {
  s.target_delay_ms = target_ms;
  if (target_ms == 0) {
    s.mode = s.undelayed_mode();
    s.build_progress = 0.0;
  }
}

}  // namespace

EngineStatus set_delay(SharedState& state, uint64_t delay_ms) {
  uint64_t v = std::min(delay_ms, kMaxDelayMs);
  if (delay_ms > kMaxDelayMs) {
    log_info("Delay request ", delay_ms, "ms exceeds cap; clamped to ", v, "ms (", v / 1000, "s).");
  }
  state.write([v](EngineState& s) { apply_target(s, v); });
  PlayoutWake::instance().notify();
  log_info("Delay set to ", v, "ms");
  return get_status(state);
}

EngineStatus step_delay(SharedState& state, int64_t delta_ms) {
  const uint64_t target = state.write([delta_ms](EngineState& s) {
    const uint64_t current = std::min(s.target_delay_ms, kMaxDelayMs);
    // The magnitude as unsigned, so that even INT64_MIN has one.
    const uint64_t step =
        delta_ms < 0 ? 0 - static_cast<uint64_t>(delta_ms) : static_cast<uint64_t>(delta_ms);
    uint64_t v = 0;
    if (delta_ms >= 0) {
      v = step >= kMaxDelayMs - current ? kMaxDelayMs : current + step;
    } else {
      v = step >= current ? 0 : current - step;
    }
    apply_target(s, v);
    return v;
  });
  PlayoutWake::instance().notify();
  log_info("Delay stepped by ", delta_ms, "ms to ", target, "ms");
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

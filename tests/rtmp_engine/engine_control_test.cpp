/*
 * Calls the engine's control functions on a SharedState and checks the status they return, the
 * state they leave, the lines they log and the settings they save. Each test prepares the state
 * through state.write, makes the call, then reads the returned status or a snapshot. No engine
 * runs here, so the tests themselves write what a connection or a playout would have changed. The
 * dump tests add the takers listed in the state, the queue of requests and the PlayoutWake signal,
 * with two threads acting as outputs in the last of them.
 */
#include "rtmp_engine/engine_control.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "platform/files.h"
#include "rtmp_engine/playout_wake.h"
#include "state/settings_file.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace vornell {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::LogCapture;
using testing::TempDir;

class EngineControl : public ::testing::Test {
 protected:
  // Declared before state, which is built from its path. Members are destroyed in reverse order,
  // so the directory also outlives the state.
  TempDir dir;
  SharedState state{EngineState{}, SettingsFile(dir.path() / "settings.json")};
  LogCapture log;

  void connect() {
    state.write([](EngineState& s) {
      s.is_connected = true;
      s.mode = mode::live;
    });
  }
};

TEST_F(EngineControl, SetDelayCapsAndLogs) {
  // 400000 ms is over the cap of 300000 ms, so two lines are expected in this order: the clamping,
  // then the value really set.
  EngineStatus st = set_delay(state, 400000);
  EXPECT_THAT(log.texts(), ElementsAre("[vornell] Delay request 400000ms exceeds cap; clamped to "
                                       "300000ms (300s).",
                                       "[vornell] Delay set to 300000ms"));
  EXPECT_EQ(st.delay_ms, 300000u);
  EXPECT_EQ(st.target_delay_ms, 300000u);
}

TEST_F(EngineControl, SetDelayZeroSwitchesModeAtOnceOtherValuesWaitForPlayout) {
  connect();
  // A delay above zero leaves the mode at live: the switch is left to the playout, which does not
  // run here.
  EngineStatus st = set_delay(state, 30000);
  EXPECT_EQ(st.mode, "live");
  // Stands in for a playout that has finished building the delay.
  state.write([](EngineState& s) {
    s.mode = mode::vornell;
    s.build_progress = 1.0;
  });
  st = set_delay(state, 0);
  EXPECT_EQ(st.mode, "live");
  EXPECT_EQ(st.status, "live");
  EXPECT_EQ(st.build_progress, 0.0);
  // Without a connection the same request for zero must not claim to be live.
  state.write([](EngineState& s) { s.is_connected = false; });
  EXPECT_EQ(set_delay(state, 0).mode, "disconnected");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "settings.json")) << "the delay is never saved";
}

TEST_F(EngineControl, SkipToLiveRequestsADiscardAndGoesLive) {
  connect();
  state.write([](EngineState& s) {
    s.target_delay_ms = 20000;
    s.mode = mode::vornell;
    s.build_progress = 1.0;
  });
  EngineStatus st = skip_to_live(state);
  EXPECT_EQ(st.mode, "live");
  EXPECT_EQ(st.target_delay_ms, 0u);
  EXPECT_EQ(st.build_progress, 0.0);
  // The call itself discards nothing: it leaves this flag in the state for a playout to act on.
  EXPECT_TRUE(state.snapshot().skip_requested);
  EXPECT_TRUE(log.texts().empty());
}

TEST_F(EngineControl, ProtectiveBufferIsClampedRaisedToTheDelayAndSaved) {
  struct Case {
    uint32_t secs;
    uint64_t target_ms;
    uint32_t stored;
  };
  // 500 s is cut to the cap of 300. With a target delay of 120000 ms, 10 s is raised to 120. 90500
  // ms raises it to 90, as the part of a second is dropped. 45 s with no delay is within both
  // limits and stays.
  for (Case c : {Case{500, 0, 300}, Case{10, 120000, 120}, Case{10, 90500, 90}, Case{45, 0, 45}}) {
    state.write([&](EngineState& s) { s.target_delay_ms = c.target_ms; });
    // ElementsAre matches the whole log, so the line of the round before must go.
    log.clear();
    BufferStatus b = set_protective_buffer(state, c.secs);
    EXPECT_EQ(b.protective_buffer_secs, c.stored);
    EXPECT_EQ(b.max_buffer_secs, 300u);
    EXPECT_THAT(log.texts(), ElementsAre("[vornell] Protective buffer set to " +
                                         std::to_string(c.stored) + "s"));
    // Read back from the disk, which shows that the value was written by the time the call
    // returned.
    auto saved = parse_settings(*platform::read_file(dir.path() / "settings.json"));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->protective_buffer_secs, c.stored);
  }
}

TEST_F(EngineControl, ArmDelayOnlyFromZeroAndNeverBeyondTheCap) {
  struct Case {
    uint64_t hk;
    uint64_t armed;
  };
  // A hotkey delay of 0 falls back to 30000 ms, 45000 is taken as it is, and an hour is cut to
  // 300000.
  for (Case c : {Case{0, 30000}, Case{45000, 45000}, Case{3600000, 300000}}) {
    state.write([&](EngineState& s) {
      s.hk_toggle_delay_ms = c.hk;
      // Arming works from a zero target, so each round has to reset the one the round before
      // armed.
      s.target_delay_ms = 0;
      s.mode = mode::live;
    });
    arm_delay(state);
    auto s = state.snapshot();
    EXPECT_EQ(s.target_delay_ms, c.armed);
    EXPECT_EQ(s.mode, "building");
  }
  // The target is still 300000 from the last round. The hotkey delay of 10000 would show in the
  // target if the second press were taken.
  state.write([](EngineState& s) {
    s.hk_toggle_delay_ms = 10000;
    s.mode = mode::vornell;
  });
  arm_delay(state);
  EXPECT_EQ(state.snapshot().target_delay_ms, 300000u) << "a second press changes nothing";
  EXPECT_EQ(state.snapshot().mode, "vornell");
  // With the armed delay capped, the protective buffer can no longer be pushed past its limit.
  EXPECT_EQ(set_protective_buffer(state, 10).protective_buffer_secs, 300u);
}

TEST_F(EngineControl, StatusUptimeAndFieldsMirrorTheState) {
  // A made-up moment passed in as the present, so that uptime does not depend on the real clock.
  Instant now = Instant{} + 5000s;
  EXPECT_EQ(get_status(state, now).uptime_secs, 0u);
  state.write([&](EngineState& s) {
    // 90.7 s connected reads as 90: uptime counts whole seconds.
    s.connected_since = now - 90700ms;
    s.mode = mode::building;
    s.measured_bitrate_bps = 2500000;
    s.buffer_filled_secs = 7;
  });
  EngineStatus st = get_status(state, now);
  EXPECT_EQ(st.uptime_secs, 90u);
  EXPECT_EQ(st.status, st.mode);
  EXPECT_EQ(st.measured_bitrate_bps, 2500000u);
  BufferStatus b = get_buffer_status(state);
  EXPECT_EQ(b.buffer_filled_secs, 7u);
  // Not set in this test: 60 is the value the state starts with.
  EXPECT_EQ(b.protective_buffer_secs, 60u);
}

// ---- dump requests ----

TEST_F(EngineControl, ADumpNoOutputTakesIsDroppedAndAnsweredAtOnce) {
  // There is a delay to cut from, but no entry in dump_takers, so no output could take the
  // request.
  state.write([](EngineState& s) { s.target_delay_ms = 10000; });
  for (int i = 0; i < 50; ++i) {  // a burst, as a Stream Deck key held down sends it
    EXPECT_FALSE(request_dump(state, 4));
    EXPECT_EQ(dump(state, 4).dump_count, 0u);
  }
  const EngineState s = state.snapshot();
  // After fifty rounds nothing may have piled up, or an output that starts later would find old
  // requests waiting.
  EXPECT_TRUE(s.dump_requests.empty());
  EXPECT_FALSE(s.dump_request_ms);
}

TEST_F(EngineControl, ADumpAnswerDoesNotWaitForAnOutputThatIsNotTicking) {
  state.write([](EngineState& s) {
    s.target_delay_ms = 10000;
    // It promised to tick by a time long past: it is stalled, or its thread is gone.
    s.dump_takers.push_back({7, 0, Clock::now() - kDumpTickLateness - 1s});
  });
  // The overdue output is not waited for, yet it is still listed as a taker. So the count comes
  // back unchanged while the request stays queued: 4 s, kept as 4000 ms.
  EXPECT_EQ(dump(state, 4).dump_count, 0u);
  const EngineState s = state.snapshot();
  ASSERT_EQ(s.dump_requests.size(), 1u) << "left for the output's next tick";
  EXPECT_EQ(s.dump_requests[0].ms, 4000u);
  EXPECT_EQ(s.dump_request_ms, 4000u);
}

// The answer waits on the playouts' wake signal until every ticking output has taken the request,
// so that it tells what was cut.
TEST_F(EngineControl, ADumpAnswerTellsWhatTheTickingOutputsRemoved) {
  state.write([](EngineState& s) {
    s.target_delay_ms = 10000;
    // Both promise a tick within 5 s, so dump regards them as running and waits for both.
    s.dump_takers.push_back({7, 0, Clock::now() + 5s});
    s.dump_takers.push_back({8, 0, Clock::now() + 5s});
  });
  // Two outputs, as playouts take requests on their ticks (only the primary counts them).
  auto output = [this](size_t index) {
    PlayoutWake& wake = PlayoutWake::instance();
    for (;;) {
      // Read before the state is checked. A signal sent between the check and the wait has then
      // moved the generation past seen, and the wait does not sleep through it.
      const uint64_t seen = wake.generation();
      const bool took = state.write([index](EngineState& s) {
        // Equal numbers mean there is no new request. This lets the threads start before dump is
        // called: they find nothing and wait.
        if (s.dump_takers[index].taken == s.dump_serial) return false;
        s.dump_takers[index].taken = s.dump_serial;
        // Both outputs take the request, but one cut must count once, so the expected dump_count
        // is 1 and not 2.
        if (index == 0) {
          ++s.dump_count;
          s.last_dump_ms = s.dump_requests.back().ms;
        }
        // Comes after taken is updated, because it goes by what the takers have taken. The first
        // output's call must leave the request for the second; the second's empties the queue.
        s.forget_taken_dumps();
        return true;
      });
      // Signalled once the write is done, so that a waiter who wakes finds the new taken value.
      if (took) return wake.notify();
      wake.wait_until(Clock::now() + 10s, seen);
    }
  };
  // Started first because dump holds up this thread until the outputs have answered.
  std::thread primary(output, 0);
  std::thread vertical(output, 1);
  const EngineStatus st = dump(state, 3);
  // Joined before the checks: a std::thread destroyed while still joinable ends the program.
  primary.join();
  vertical.join();
  EXPECT_EQ(st.dump_count, 1u);
  EXPECT_EQ(st.last_dump_ms, 3000u);
  EXPECT_TRUE(state.snapshot().dump_requests.empty()) << "taken by both";
}

TEST_F(EngineControl, GraceRemainingCountsDownToTheEnd) {
  const Instant now = Instant{} + 5000s;
  EXPECT_EQ(get_status(state, now).grace_remaining_ms, 0u);
  state.write([&](EngineState& s) { s.grace_ends_at = now + 3200ms; });
  EXPECT_EQ(get_status(state, now).grace_remaining_ms, 3200u);
  // One microsecond before the end still reads as 1 ms. The rest is rounded up, so 0 means that
  // the grace period is over.
  EXPECT_EQ(get_status(state, now + 3200ms - 1us).grace_remaining_ms, 1u);
  EXPECT_EQ(get_status(state, now + 3200ms).grace_remaining_ms, 0u);
  // Past the end the result stays 0; an unsigned difference would otherwise wrap to a huge number.
  EXPECT_EQ(get_status(state, now + 4s).grace_remaining_ms, 0u);
}

}  // namespace
}  // namespace vornell

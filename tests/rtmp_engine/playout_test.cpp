#include "rtmp_engine/playout.h"

#include <cctype>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "rtmp_engine/engine_control.h"
#include "support/fake_destinations.h"
#include "support/flv_builders.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace vornell {
namespace {

using namespace vornell::testing;
using namespace std::chrono_literals;
using ::testing::ElementsAre;

const Instant t0 = Instant{} + 1000s;

// Drives a Playout with an ingest that delivers one tag every `spacing` from t0 on, and a 2 ms
// ticker — all on a simulated clock.
class PlayoutSim : public ::testing::Test {
 protected:
  TempDir dir;
  SharedState state{EngineState{}, SettingsFile(dir.path() / "settings.json")};
  TagChannel channel;
  FakeReconciler reconciler;
  LogCapture log;
  std::unique_ptr<Playout> playout;
  Instant now = t0;
  Instant next_arrival = t0;
  std::chrono::microseconds spacing = 40ms;
  uint32_t next_ts = 0;
  bool ingest_on = true;
  // Video with a key frame at every whole second of stream time, as an encoder with a 1 s group
  // (else video that flags none); or audio alone.
  bool key_frames = false;
  bool audio_only = false;
  bool hevc = false;  // video over the enhanced header

  FlvTag next_tag() {
    const bool key = key_frames && next_ts % 1000 == 0;
    if (audio_only) return make_audio_tag(next_ts, next_arrival);
    if (hevc) return make_hevc_frame(next_ts, next_arrival, key);
    return key ? make_key_frame(next_ts, next_arrival) : make_tag(next_ts, next_arrival);
  }

  void start(const std::string& input = kPrimaryInput) {
    state.write([](EngineState& s) {
      s.is_connected = true;
      s.mode = mode::live;
    });
    channel.begin_source();
    playout = std::make_unique<Playout>(input, state, channel, reconciler);
    playout->start(now);
  }

  // The encoder stops after its last delivered tag, as the ingest reader reports it.
  void end_source() {
    ingest_on = false;
    channel.end_source();
    state.write([](EngineState& s) { s.is_connected = false; });
  }
  // An encoder connects again: a new stream, timestamps from 0, tags from `now` on. False when
  // the output has ended and a new one would start.
  bool begin_source() {
    if (!channel.begin_source()) return false;
    state.write([](EngineState& s) { s.is_connected = true; });
    ingest_on = true;
    next_ts = 0;
    next_arrival = now;
    return true;
  }

  // Ticks every 2 ms up to and including `until`, delivering tags that have arrived before each
  // tick.
  void run_until(Instant until) {
    while (now <= until) {
      while (ingest_on && next_arrival <= now) {
        channel.send(next_tag());
        next_ts += static_cast<uint32_t>(spacing.count() / 1000);
        next_arrival += spacing;
      }
      playout->tick(now);
      now += 2ms;
    }
  }

  // Ticks the way the playout task and the ingest do: at next_wake(), and when a tag arrives (the
  // ingest ticks after each batch it reads; here it never answers for due times). Returns the
  // number of ticks.
  int run_by_wake_until(Instant until) {
    int ticks = 0;
    while (now <= until) {
      while (ingest_on && next_arrival <= now) {
        channel.send(make_tag(next_ts, next_arrival));
        next_ts += static_cast<uint32_t>(spacing.count() / 1000);
        next_arrival += spacing;
      }
      playout->tick(now);
      ++ticks;
      Instant wake = playout->next_wake(now);
      if (ingest_on) wake = std::min(wake, next_arrival);
      EXPECT_GE(wake, now);
      now = std::max(wake, now + 1us);
    }
    return ticks;
  }

  EngineState snap() { return state.snapshot(); }
  const DelayBuffer& buffer() { return playout->buffer(); }
};

TEST_F(PlayoutSim, LiveSendsEveryTagOnTheFirstTickAfterItArrives) {
  auto& sink = reconciler.add("a");
  start();
  run_until(t0 + 1s);
  ASSERT_EQ(sink.sent.size(), 26u);
  for (size_t i = 0; i < sink.sent.size(); ++i) {
    EXPECT_EQ(sink.sent[i].ts, i * 40);
    EXPECT_EQ(sink.sent[i].at, t0 + i * 40ms) << "spaced as it arrived";
  }
  EXPECT_EQ(snap().packets_out, 26u);
  EXPECT_EQ(buffer().read_idx, buffer().tags.size());
}

TEST_F(PlayoutSim, LiveTagsPlayOnArrivalWhateverTheFirstTagsLatency) {
  auto& sink = reconciler.add("a");
  start();
  ingest_on = false;
  // The first tag is played 300 us after it arrived, the others 5 us after: none waits to match
  // the first one's spacing, and none is due later than now.
  for (int i = 0; i < 5; ++i) {
    const Instant arrival = t0 + i * 40ms;
    channel.send(make_tag(static_cast<uint32_t>(i * 40), arrival));
    now = arrival + (i == 0 ? 300us : 5us);
    playout->tick(now);
    ASSERT_EQ(sink.sent.size(), size_t(i + 1)) << "tag " << i;
    EXPECT_EQ(sink.sent.back().at, now);
    EXPECT_GT(playout->next_wake(now), now);
  }
}

TEST_F(PlayoutSim, ReconcilesAtStartAndEvery250Ms) {
  start();
  EXPECT_EQ(reconciler.calls, 1);
  run_until(t0 + 1s - 2ms);        // 500 ticks
  EXPECT_EQ(reconciler.calls, 4);  // at 0, 250, 500 and 750 ms
}

TEST_F(PlayoutSim, HeldTagsAreDueAtTheirOwnTimeWhateverTheFirstTagsLateness) {
  auto& sink = reconciler.add("a");
  set_delay(state, 1000);
  start();
  ingest_on = false;
  for (int i = 0; i < 5; ++i) {
    now = t0 + i * 40ms;
    channel.send(make_tag(static_cast<uint32_t>(i * 40), now));
    playout->tick(now);
  }
  ASSERT_TRUE(sink.sent.empty());
  // The first tag is played 300 us after its due time (a late wake-up); the others are due a
  // second after their own arrival all the same, and played then.
  for (int i = 0; i < 5; ++i) {
    const Instant due = t0 + i * 40ms + 1s;
    if (i > 0) {
      ASSERT_EQ(playout->next_due(), due) << "tag " << i;
    }
    now = due + (i == 0 ? 300us : 0us);
    playout->tick(now);
    ASSERT_EQ(sink.sent.size(), size_t(i + 1)) << "tag " << i;
    EXPECT_EQ(sink.sent.back().at, now);
  }
}

TEST_F(PlayoutSim, RaisingWithEnoughHistorySeeksBackAndReplays) {
  auto& sink = reconciler.add("a");
  set_delay(state, 10000);
  start();
  run_until(t0 + 25s);  // 15 s have been played at 10 s delay
  ASSERT_EQ(snap().mode, "vornell");
  size_t before = sink.sent.size();
  uint32_t last_ts = sink.sent.back().ts;
  log.clear();

  set_delay(state, 12000);
  log.clear();
  run_until(now);
  // The newest tag at least 12 s old is replayed first: 2 s of tags a second time.
  EXPECT_EQ(snap().mode, "vornell");
  EXPECT_EQ(snap().build_progress, 1.0);
  EXPECT_THAT(log.texts(), ElementsAre("[vornell] [horizontal] Delay 10000\u219212000ms: seek "
                                       "backward to read_idx 325 (instant)"));
  ASSERT_GT(sink.sent.size(), before);
  EXPECT_EQ(sink.sent[before].ts, last_ts - 2000);
  EXPECT_EQ(sink.sent[before].at, now - 2ms);
}

TEST_F(PlayoutSim, LoweringSkipsPendingTagsWithAJumpForward) {
  auto& sink = reconciler.add("a");
  set_delay(state, 12000);
  start();
  run_until(t0 + 20s);
  uint32_t last_ts = sink.sent.back().ts;  // 8 s of stream
  set_delay(state, 5000);
  log.clear();
  run_until(now);
  EXPECT_EQ(snap().mode, "vornell");
  ASSERT_EQ(log.texts().size(), 1u);
  EXPECT_THAT(
      log.texts()[0],
      ::testing::MatchesRegex(
          R"(\[vornell\] \[horizontal\] Delay 12000.*5000ms: seek forward to read_idx [0-9]+ \(jump-forward\))"));
  EXPECT_EQ(buffer().read_idx, 376u) << "tags jumped over stay as history";
  // The next tag sent is the first one not yet 5 s old: 7 s of stream are never sent.
  run_until(now + 40ms);
  EXPECT_EQ(last_ts, 8000u);
  EXPECT_EQ(sink.sent.back().ts, 15040u);
}

TEST_F(PlayoutSim, RaisingWithShortHistoryBuildsThenPlays) {
  auto& sink = reconciler.add("a");
  start();
  run_until(t0 + 8s - 2ms);  // tags arrived at 0 .. 7960 ms; the oldest is 8000 ms old at t0 + 8s
  size_t live_sent = sink.sent.size();
  log.clear();
  now = t0 + 8s;
  set_delay(state, 30000);
  log.clear();
  run_until(now);
  ASSERT_THAT(log.texts(), ElementsAre("[vornell] [horizontal] Delay 0\u219230000ms: insufficient "
                                       "buffer (8000ms available), entering build"));
  EXPECT_EQ(snap().mode, "building");
  EXPECT_EQ(buffer().read_idx, 0u);

  run_until(t0 + 15s);
  EXPECT_NEAR(snap().build_progress, 0.5, 0.001);
  EXPECT_EQ(sink.sent.size(), live_sent) << "nothing is sent while building";
  run_until(t0 + 30s - 2ms);
  EXPECT_EQ(snap().mode, "building");
  run_until(t0 + 30s);
  EXPECT_EQ(snap().mode, "vornell");
  EXPECT_EQ(snap().build_progress, 1.0);
  EXPECT_EQ(sink.sent.back().ts, 0u) << "playout restarts 30 s behind, from the oldest tag";
}

TEST_F(PlayoutSim, LoweringWhileBuildingIsVornellAtOnceButStillHolds) {
  auto& sink = reconciler.add("a");
  set_delay(state, 30000);
  start();
  run_until(t0 + 5s);
  ASSERT_EQ(snap().mode, "building");
  set_delay(state, 20000);
  run_until(now);
  EXPECT_EQ(snap().mode, "vornell");
  EXPECT_EQ(snap().build_progress, 1.0);
  EXPECT_EQ(buffer().read_idx, 0u);
  run_until(t0 + 20s - 2ms);
  EXPECT_TRUE(sink.sent.empty());
  run_until(t0 + 20s);
  ASSERT_EQ(sink.sent.size(), 1u);
  EXPECT_EQ(sink.sent[0].at, t0 + 20s);
}

TEST_F(PlayoutSim, DelayZeroWhileBuildingGoesLiveFromTheNewestTag) {
  auto& sink = reconciler.add("a");
  set_delay(state, 30000);
  start();
  run_until(t0 + 5s);
  state.write([](EngineState& s) { s.target_delay_ms = 0; });  // as the playout sees a drop
  run_until(now);
  EXPECT_EQ(snap().mode, "live");
  EXPECT_EQ(snap().build_progress, 0.0);
  EXPECT_TRUE(sink.sent.empty()) << "the buffered tags became history";
  run_until(now + 40ms);
  ASSERT_EQ(sink.sent.size(), 1u);
  EXPECT_EQ(sink.sent[0].ts, 5040u) << "live from the next tag to arrive";

  state.write([](EngineState& s) {
    s.target_delay_ms = 30000;
    s.is_connected = false;
  });
  run_until(now);
  state.write([](EngineState& s) { s.target_delay_ms = 0; });
  run_until(now);
  EXPECT_EQ(snap().mode, "disconnected");
}

TEST_F(PlayoutSim, SkipDiscardsHistoryAndBufferFillsAgain) {
  start();
  run_until(t0 + 10s);
  EXPECT_EQ(snap().buffer_filled_secs, 10u);
  skip_to_live(state);
  run_until(now);
  EXPECT_EQ(snap().buffer_filled_secs, 0u);
  EXPECT_FALSE(snap().skip_requested);
  EXPECT_LE(buffer().tags.size(), 1u);
  run_until(now + 3s);
  EXPECT_EQ(snap().buffer_filled_secs, 2u);
}

TEST_F(PlayoutSim, HistoryIsTrimmedToTheLargerOfBufferAndDelay) {
  state.write([](EngineState& s) { s.protective_buffer_secs = 5; });
  start();
  run_until(t0 + 12s);
  EXPECT_EQ(age_ms(buffer().tags.front(), now - 2ms), 5000u);
  EXPECT_EQ(snap().buffer_filled_secs, 5u) << "never above the protective buffer";

  set_delay(state, 9000);  // retention grows to the delay; the history already trimmed is gone
  run_until(t0 + 30s);
  EXPECT_EQ(age_ms(buffer().tags.front(), now - 2ms), 9000u);
  EXPECT_EQ(snap().buffer_filled_secs, 5u);
}

TEST_F(PlayoutSim, PendingTagsAreNeverTrimmed) {
  state.write([](EngineState& s) { s.protective_buffer_secs = 1; });
  set_delay(state, 30000);
  start();
  run_until(t0 + 10s);
  EXPECT_EQ(buffer().read_idx, 0u);
  EXPECT_EQ(buffer().tags.front().timestamp(), 0u);
}

TEST_F(PlayoutSim, AfterAStallTheBacklogLeavesInOneTickThenPacingResumes) {
  auto& sink = reconciler.add("a");
  start();
  run_until(t0 + 1s);
  size_t sent = sink.sent.size();
  // The thread stalls for 500 ms while the ingest keeps delivering.
  size_t delivered = 0;
  while (next_arrival <= now + 500ms) {
    channel.send(make_tag(next_ts, next_arrival));
    next_ts += 40;
    next_arrival += 40ms;
    ++delivered;
  }
  now += 500ms;
  playout->tick(now);
  EXPECT_EQ(delivered, 12u);
  EXPECT_EQ(sink.sent.size(), sent + delivered);
  now += 2ms;
  run_until(now + 1s);
  EXPECT_EQ(sink.sent.back().at - sink.sent[sink.sent.size() - 2].at, 40ms);
}

TEST_F(PlayoutSim, BurstWithEqualArrivalsLeavesInTheSameTick) {
  auto& sink = reconciler.add("a");
  start();
  for (uint32_t i = 0; i < 5; ++i) channel.send(make_tag(i, t0));
  ingest_on = false;
  run_until(t0);
  EXPECT_EQ(sink.sent.size(), 5u);
}

TEST_F(PlayoutSim, BrokenDestinationIsReportedOnceOthersKeepEveryTag) {
  auto& a = reconciler.add("alpha");
  auto& b = reconciler.add("beta");
  start();
  run_until(t0 + 200ms);
  a.fail_next_write = true;
  run_until(t0 + 1s);
  EXPECT_EQ(b.sent.size(), 26u);
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "[vornell] Destination alpha closed");
  EXPECT_EQ(lines[0].stream, LogStream::err);
}

TEST_F(PlayoutSim, NoDestinationsStillConsumesAndCounts) {
  start();
  run_until(t0 + 400ms);
  EXPECT_EQ(snap().packets_out, 11u);
  EXPECT_EQ(buffer().tags.size(), 11u);
}

TEST_F(PlayoutSim, OnlyThePrimaryInputPublishesStatus) {
  auto& sink = reconciler.add("v");
  set_delay(state, 1000);
  state.write([](EngineState& s) { s.mode = mode::live; });
  start("vertical");
  run_until(t0 + 3s);
  EXPECT_FALSE(sink.sent.empty()) << "it still plays";
  auto s = snap();
  EXPECT_EQ(s.mode, "live");
  EXPECT_EQ(s.packets_out, 0u);
  EXPECT_EQ(s.buffer_filled_secs, 0u);
}

TEST_F(PlayoutSim, TargetSetBeforeConnectBuildsOnTheFirstTick) {
  set_delay(state, 20000);
  start();
  run_until(t0);
  EXPECT_THAT(log.texts().back(),
              ::testing::EndsWith("insufficient buffer (0ms available), entering build"));
  EXPECT_EQ(snap().mode, "building");
  run_until(t0 + 20s);
  EXPECT_EQ(snap().mode, "vornell");
}

// ---- the end of the source: the delayed tail, drop-outs, the grace and cutting ----

TEST_F(PlayoutSim, TheTailPlaysAtTheDelayThenTheGraceEndsTheOutputCleanly) {
  auto& sink = reconciler.add("a");
  set_delay(state, 5000);
  start();
  run_until(t0 + 10s - 2ms);  // tags arrived at 0 .. 9960 ms
  end_source();
  log.clear();
  run_until(t0 + 10s);
  EXPECT_THAT(log.texts(), ElementsAre("[vornell] [horizontal] Source ended: playing the delayed "
                                       "tail (4960ms) before the output ends"));
  EXPECT_EQ(snap().tail_remaining_ms, 4960u);
  EXPECT_EQ(get_status(state, now).grace_remaining_ms, 0u) << "the grace follows the tail";
  EXPECT_EQ(snap().mode, "vornell") << "viewers still watch the delayed stream";

  run_until(t0 + 15s);
  ASSERT_EQ(sink.sent.size(), 250u) << "every tag the encoder sent";
  EXPECT_EQ(sink.sent.back().ts, 9960u);
  EXPECT_EQ(sink.sent.back().at, t0 + 9960ms + 5s) << "at the delay it was running";
  EXPECT_EQ(snap().tail_remaining_ms, 0u);
  EXPECT_EQ(get_status(state, t0 + 15s).grace_remaining_ms, 4960u) << "the tail ended at 14.96 s";
  EXPECT_EQ(snap().mode, "vornell") << "until the grace is over";
  EXPECT_EQ(playout->end(), OutputEnd::running);

  const int reconciles = reconciler.calls;
  run_until(t0 + 9960ms + 5s + Playout::kSourceGrace - 2ms);
  EXPECT_EQ(playout->end(), OutputEnd::running);
  EXPECT_EQ(reconciler.calls, reconciles) << "no destination is started while nothing is left";
  run_until(now);
  EXPECT_EQ(playout->end(), OutputEnd::finished);
  EXPECT_THAT(log.texts(),
              ::testing::IsSupersetOf({"[vornell] [horizontal] Delayed tail played: output ended",
                                       "[vornell] [horizontal] Source disconnected."}));
  auto s = snap();
  EXPECT_EQ(s.mode, "disconnected");
  EXPECT_FALSE(s.grace_ends_at);
  EXPECT_TRUE(s.dump_takers.empty()) << "an ended output takes no dumps";
  EXPECT_EQ(s.packets_in, 0u);
  EXPECT_EQ(s.packets_out, 0u);
  EXPECT_EQ(playout->take_sinks().size(), 1u) << "handed over to be ended cleanly";
  EXPECT_FALSE(begin_source()) << "a later source starts an output of its own";
}

TEST_F(PlayoutSim, SkipToLiveDuringTheTailCutsTheOutputAtOnce) {
  auto& sink = reconciler.add("a");
  set_delay(state, 10000);
  start();
  run_until(t0 + 12s);
  end_source();
  run_until(t0 + 13s);
  const size_t sent = sink.sent.size();
  skip_to_live(state);
  run_until(now);
  EXPECT_EQ(playout->end(), OutputEnd::cut);
  EXPECT_EQ(sink.sent.size(), sent);
  EXPECT_EQ(snap().mode, "disconnected");
  EXPECT_EQ(snap().tail_remaining_ms, 0u);
}

TEST_F(PlayoutSim, CutAtOnceSettingEndsTheOutputWithTheSource) {
  auto& sink = reconciler.add("a");
  state.write([](EngineState& s) { s.finish_tail = false; });
  set_delay(state, 5000);
  start();
  run_until(t0 + 8s);
  end_source();
  log.clear();
  run_until(now);
  EXPECT_EQ(playout->end(), OutputEnd::cut);
  EXPECT_EQ(sink.sent.back().ts, 3000u) << "the held-back part never airs";
  EXPECT_EQ(snap().mode, "disconnected");
  EXPECT_THAT(log.texts(), ElementsAre("[vornell] [horizontal] Source disconnected."));
}

// A drop-out shorter than the delay: one output, the gap shown as a pause of its own length, and a
// second drop-out inside the first one's tail bridged the same way.
TEST_F(PlayoutSim, DropOutsWithinTheTailAreBridgedWithTheirGapKept) {
  auto& sink = reconciler.add("a");
  set_delay(state, 10000);
  start();
  run_until(t0 + 12s - 2ms);  // first part: 0 .. 11960 ms
  end_source();
  run_until(t0 + 15s - 2ms);  // 3 s gap
  log.clear();
  ASSERT_TRUE(begin_source());
  run_until(now);
  EXPECT_THAT(log.texts(), ElementsAre("[vornell] [horizontal] Source back after 3000ms: drop-out "
                                       "bridged, destinations stay connected"));
  EXPECT_EQ(snap().tail_remaining_ms, 0u);
  run_until(t0 + 17s - 2ms);  // second part: 2 s, then a 1 s gap inside the first tail
  end_source();
  run_until(t0 + 18s - 2ms);
  ASSERT_TRUE(begin_source());
  run_until(t0 + 40s);

  EXPECT_EQ(playout->end(), OutputEnd::running);
  // 300 + 50 tags played, then the third part up to what is 10 s old.
  ASSERT_GT(sink.sent.size(), 300u + 50u + 200u);
  auto at_of = [&](size_t i) { return sink.sent[i].at - t0; };
  EXPECT_EQ(sink.sent[299].ts, 11960u);
  EXPECT_EQ(sink.sent[300].ts, 0u) << "the second part follows, rebased by each destination";
  EXPECT_EQ(at_of(300) - at_of(299), 3040ms) << "the drop-out is a pause of its own length";
  EXPECT_EQ(at_of(300), 25s) << "and the delay is kept";
  EXPECT_EQ(at_of(350) - at_of(349), 1040ms);
  EXPECT_EQ(snap().mode, "vornell");
}

TEST_F(PlayoutSim, AtDelayZeroTheGraceBridgesADropOutAndThenEndsTheOutput) {
  auto& sink = reconciler.add("a");
  start();
  run_until(t0 + 2s);
  end_source();
  log.clear();
  const Instant ended = now;
  run_until(now);
  EXPECT_THAT(log.texts(), ElementsAre("[vornell] [horizontal] Source ended: destinations stay "
                                       "connected for 5s in case it comes back"));
  EXPECT_EQ(snap().mode, "live") << "through the grace";
  EXPECT_EQ(get_status(state, ended).grace_remaining_ms, 5000u) << "from the end at once";
  EXPECT_EQ(get_status(state, ended + 4999ms + 1us).grace_remaining_ms, 1u);
  run_until(t0 + 6s);
  ASSERT_TRUE(begin_source());
  run_until(t0 + 8s);
  EXPECT_EQ(get_status(state, now).grace_remaining_ms, 0u) << "the source is back";
  EXPECT_EQ(playout->end(), OutputEnd::running);
  EXPECT_EQ(sink.sent.back().at, t0 + 8s - 40ms + 2ms) << "live again on the same output";

  end_source();
  run_until(now + Playout::kSourceGrace);
  EXPECT_EQ(playout->end(), OutputEnd::finished);
  EXPECT_EQ(snap().mode, "disconnected");
}

TEST_F(PlayoutSim, ADelayRaisedDuringTheGraceKeepsTheWholeGraceForTheNextEnd) {
  reconciler.add("a");
  set_delay(state, 5000);
  start();
  run_until(t0 + 10s - 2ms);  // 0 .. 9960 ms
  end_source();
  run_until(t0 + 17s - 2ms);  // the tail played at 14.96 s; the grace runs until 19.96 s
  ASSERT_EQ(get_status(state, now).grace_remaining_ms, 2960u);
  set_delay(state, 8000);  // seeks back: 9000 .. 9960 ms play again, until 17.96 s
  run_until(now);
  EXPECT_EQ(snap().tail_remaining_ms, 960u);
  EXPECT_EQ(get_status(state, now).grace_remaining_ms, 0u);
  run_until(t0 + 17960ms);
  EXPECT_EQ(get_status(state, t0 + 17960ms).grace_remaining_ms, 5000u);
  run_until(t0 + 22960ms - 2ms);
  EXPECT_EQ(playout->end(), OutputEnd::running) << "the whole grace after the new tail";
  run_until(t0 + 22960ms);
  EXPECT_EQ(playout->end(), OutputEnd::finished);
}

// ---- dump: erasing the newest seconds before they air ----

// The sent timestamps that follow `ts`, up to `count` of them.
std::vector<uint32_t> sent_after(const RecordingSink& sink, uint32_t ts, size_t count) {
  std::vector<uint32_t> out;
  for (size_t i = 0; i < sink.sent.size(); ++i) {
    if (sink.sent[i].ts != ts) continue;
    for (size_t j = i + 1; j < sink.sent.size() && out.size() < count; ++j) {
      out.push_back(sink.sent[j].ts);
    }
    break;
  }
  return out;
}

TEST_F(PlayoutSim, DumpErasesTheNewestSecondsAndResumesOnAKeyFrameAtTheSameDelay) {
  auto& sink = reconciler.add("a");
  key_frames = true;
  set_delay(state, 10000);
  start();
  run_until(t0 + 20s - 2ms);  // ts 0 .. 19960 arrived, 0 .. 9960 played
  log.clear();
  ASSERT_TRUE(request_dump(state, 4, now));
  run_until(now);  // this tick also receives ts 20000, captured at t0 + 20 s, the press
  EXPECT_THAT(log.texts(), ElementsAre("[vornell] [horizontal] Dump: removed 4000ms of stream "
                                       "(101 tags) before it aired"));
  EXPECT_EQ(snap().dump_count, 1u);
  EXPECT_EQ(snap().last_dump_ms, 4000u);
  EXPECT_EQ(snap().target_delay_ms, 10000u) << "the delay stays";
  EXPECT_TRUE(snap().dump_requests.empty()) << "taken by the only output";

  run_until(t0 + 40s);
  // Captured from t0 + 16 s on: gone, and the rest of that group of pictures, up to the key frame
  // at 21000; then the stream goes on as captured, 10 s after its capture.
  EXPECT_THAT(sent_after(sink, 15960, 2), ElementsAre(21000u, 21040u));
  for (const auto& sent : sink.sent) {
    EXPECT_FALSE(sent.ts > 15960 && sent.ts < 21000) << sent.ts;
  }
  auto at = [&](uint32_t ts) {
    for (const auto& sent : sink.sent) {
      if (sent.ts == ts) return sent.at;
    }
    return Instant{};
  };
  EXPECT_EQ(at(21000), t0 + 31s);
  EXPECT_EQ(snap().mode, "vornell");
}

// One table case per test, each on a fresh simulated output.
template <typename Case>
class PlayoutSimWith : public PlayoutSim, public ::testing::WithParamInterface<Case> {};

struct SecondPress {
  std::chrono::milliseconds at;
  uint32_t last_before, resumes_at;
};
using TwoPresses = PlayoutSimWith<SecondPress>;

// A second press removes the newest N seconds not removed yet, measured back from that press: in
// quick succession, the N seconds before the first cut; a little later, what came since the first
// cut's drop, then the seconds before the cut.
TEST_P(TwoPresses, RemoveTwiceTheLength) {
  const SecondPress c = GetParam();
  auto& sink = reconciler.add("a");
  key_frames = true;
  set_delay(state, 10000);
  start();
  run_until(t0 + 20s - 2ms);
  ASSERT_TRUE(request_dump(state, 4, now));  // 16 s .. 20 s, then up to the key frame at 21 s
  run_until(t0 + c.at - 2ms);
  log.clear();
  ASSERT_TRUE(request_dump(state, 4, now));
  run_until(now);
  EXPECT_THAT(
      log.texts(),
      ElementsAre(::testing::StartsWith("[vornell] [horizontal] Dump: removed 4000ms of stream")));
  EXPECT_EQ(snap().dump_count, 2u);
  EXPECT_EQ(snap().last_dump_ms, 4000u);
  run_until(t0 + 45s);
  EXPECT_THAT(sent_after(sink, c.last_before, 1), ElementsAre(c.resumes_at));
}

// At 20.5 s the second press removes 12 s .. 16 s; at 22 s, 21 s .. 22 s and 13 s .. 16 s.
INSTANTIATE_TEST_SUITE_P(DuringAndAfterTheFirstDrop, TwoPresses,
                         ::testing::Values(SecondPress{20500ms, 11960, 21000},
                                           SecondPress{22000ms, 12960, 23000}));

TEST_F(PlayoutSim, APressLongAfterTheFirstRemovesTheNewestSecondsAgain) {
  auto& sink = reconciler.add("a");
  key_frames = true;
  set_delay(state, 60000);
  start();
  run_until(t0 + 70s - 2ms);
  ASSERT_TRUE(request_dump(state, 5, now));  // 65 s .. 70 s, up to the key frame at 71 s
  run_until(t0 + 120s - 2ms);
  ASSERT_EQ(sink.sent.back().ts, 59960u) << "the first gap has not aired yet";
  log.clear();
  ASSERT_TRUE(request_dump(state, 5, now));
  run_until(now);
  EXPECT_THAT(log.texts(), ElementsAre("[vornell] [horizontal] Dump: removed 5000ms of stream "
                                       "(126 tags) before it aired"));
  EXPECT_EQ(snap().last_dump_ms, 5000u);
  run_until(t0 + 185s);
  EXPECT_THAT(sent_after(sink, 64960, 1), ElementsAre(71000u));
  EXPECT_THAT(sent_after(sink, 114960, 1), ElementsAre(121000u));
  EXPECT_EQ(sink.sent.size(), 1625u + 1100u + 101u) << "0 .. 64960, 71000 .. 114960, 121000 on";
  EXPECT_EQ(snap().dump_count, 2u);
}

TEST_F(PlayoutSim, DumpWhileBuildingAndLongerThanWhatIsHeld) {
  auto& sink = reconciler.add("a");
  key_frames = true;
  start();
  run_until(t0 + 8s - 2ms);
  set_delay(state, 30000);  // building: nothing plays for a while
  run_until(t0 + 10s - 2ms);
  const size_t sent = sink.sent.size();
  ASSERT_TRUE(request_dump(state, 60, now));
  run_until(now);
  EXPECT_EQ(snap().mode, "building");
  EXPECT_EQ(snap().dump_count, 1u);
  // A build holds everything from the oldest tag on: all 10 s were still to air.
  EXPECT_EQ(snap().last_dump_ms, 10000u);
  EXPECT_EQ(buffer().pending(), 0u);
  EXPECT_EQ(sink.sent.size(), sent);
}

TEST_F(PlayoutSim, AtDelayZeroThereIsNothingToDump) {
  reconciler.add("a");
  start();
  run_until(t0 + 5s);
  EXPECT_FALSE(request_dump(state, 4, now));
  run_until(t0 + 6s);
  EXPECT_EQ(snap().dump_count, 0u);
}

// A press that no running output takes is dropped, and the stream that starts next plays from its
// first tag: pressed before any output runs, and pressed while an output ran that ended before
// taking it.
TEST_F(PlayoutSim, APressNoOutputTakesNeverCutsTheNextStream) {
  set_delay(state, 10000);
  EXPECT_FALSE(request_dump(state, 4, t0 - 1ms));
  EXPECT_FALSE(snap().dump_request_ms);

  start();
  ASSERT_TRUE(request_dump(state, 4, t0 - 1ms));  // the output runs but has not ticked yet
  playout.reset();                                // and is gone before it does
  EXPECT_TRUE(snap().dump_requests.empty());
  EXPECT_TRUE(snap().dump_takers.empty());
  EXPECT_FALSE(request_dump(state, 4, t0 - 1ms)) << "between streams";

  auto& sink = reconciler.add("a");
  key_frames = true;
  playout = std::make_unique<Playout>(kPrimaryInput, state, channel, reconciler);
  playout->start(now);
  run_until(t0 + 15s);
  EXPECT_EQ(snap().dump_count, 0u);
  ASSERT_EQ(sink.sent.size(), 126u);
  EXPECT_EQ(sink.sent.front().ts, 0u);
}

struct NoKeyFrames {
  bool audio_only;
  uint32_t resumes_at;
};
using WithoutKeyFrames = PlayoutSimWith<NoKeyFrames>;

// Without a key frame to wait for, the stream resumes soon after the cut: audio alone with its
// first tag past the press, video that flags none kKeyFrameWait after the press.
TEST_P(WithoutKeyFrames, TheStreamResumesSoonAfterTheCut) {
  const NoKeyFrames c = GetParam();
  auto& sink = reconciler.add("a");
  audio_only = c.audio_only;
  set_delay(state, 10000);
  start();
  run_until(t0 + 20s - 2ms);
  ASSERT_TRUE(request_dump(state, 4, now));
  run_until(t0 + 35s);
  EXPECT_THAT(sent_after(sink, 15960, 1), ElementsAre(c.resumes_at));
  EXPECT_EQ(sink.sent.back().ts, 25000u) << "and goes on";
}

INSTANTIATE_TEST_SUITE_P(AudioOnlyAndUnflaggedVideo, WithoutKeyFrames,
                         ::testing::Values(NoKeyFrames{true, 20040}, NoKeyFrames{false, 22000}));

struct ReadMove {
  bool skip;  // else the delay is lowered to 5 s
  uint32_t last_before;
};
using DropThenMove = PlayoutSimWith<ReadMove>;

// The drop after a cut ends when the read position moves: after a skip to live the next tag to
// arrive plays, after a lower delay the first tag that is not that old yet and what follows it.
TEST_P(DropThenMove, EndsTheDrop) {
  const ReadMove c = GetParam();
  auto& sink = reconciler.add("a");
  set_delay(state, 10000);
  start();
  run_until(t0 + 20s - 2ms);
  ASSERT_TRUE(request_dump(state, 4, now));  // video without key frames: a drop of 2 s
  run_until(t0 + 20500ms - 2ms);
  if (c.skip) {
    skip_to_live(state);
  } else {
    set_delay(state, 5000);
  }
  run_until(t0 + 30s);
  EXPECT_THAT(sent_after(sink, c.last_before, 2), ElementsAre(20520u, 20560u));
  for (const auto& sent : sink.sent) {
    EXPECT_FALSE(sent.ts > 15960 && sent.ts < 20520) << sent.ts;
  }
}

INSTANTIATE_TEST_SUITE_P(SkipAndLowerDelay, DropThenMove,
                         ::testing::Values(ReadMove{true, 10480}, ReadMove{false, 15960}));

// ---- jumps land on key frames ----

// Keeps every tag it is given, as a pusher's input would get them.
class KeepingSink : public RecordingSink {
 public:
  using RecordingSink::RecordingSink;
  bool write(const FlvTag& tag, Instant now) override {
    if (!RecordingSink::write(tag, now)) return false;
    tags.push_back(tag);
    return true;
  }
  // The first tag of `kind` from index `from` on.
  const FlvTag* first(MediaKind kind, size_t from) const {
    for (size_t i = from; i < tags.size(); ++i) {
      if (tag_info(tags[i]).kind == kind) return &tags[i];
    }
    return nullptr;
  }
  std::vector<FlvTag> tags;
};

KeepingSink& add_keeping(FakeReconciler& reconciler, const std::string& name) {
  auto sink = std::make_unique<KeepingSink>(name, name);
  KeepingSink& ref = *sink;
  reconciler.sinks.push_back(sink.get());
  reconciler.to_start.push_back(std::move(sink));
  return ref;
}

enum class Move { lower_to_2s, skip, raise_to_12s };
struct JumpCase {
  const char* name;
  Move move;
  bool key_frames, hevc, audio_only;
  uint32_t first_ts;   // the first tag after the jump
  uint32_t paced_ts;   // the first one that waits for its due time again
  uint64_t delay_ms;   // the delay it leaves at
};
using Jumps = PlayoutSimWith<JumpCase>;

// Key frames every second, 40 ms apart, at 10 s delay; at 20.5 s the delay moves while the tag
// captured at 10.48 s has just played. Lowered to 2 s the asked point is 18.52 s: the jump lands
// on the key frame at 18 s, what lies between leaves at once, and from 18.52 s on every tag
// leaves 2 s after its capture: no pause, and the delay shown is the one the destinations get.
// Skipped, it lands on the newest key frame (20 s) and then plays live; raised to 12 s, on the key
// frame at 8 s before the 8.48 s asked for. Audio alone and video that flags no key frame land on
// the asked point and wait for its due time, as they always did.
TEST_P(Jumps, LandOnTheKeyFrameAtOrBeforeTheAskedPointAndKeepTheDelayShown) {
  const JumpCase c = GetParam();
  KeepingSink& sink = add_keeping(reconciler, "a");
  key_frames = c.key_frames;
  hevc = c.hevc;
  audio_only = c.audio_only;
  set_delay(state, 10000);
  start();
  run_until(t0 + 20500ms - 2ms);
  ASSERT_EQ(sink.sent.back().ts, 10480u);
  const size_t before = sink.tags.size();
  const Instant jump_at = now;
  if (c.move == Move::lower_to_2s) set_delay(state, 2000);
  if (c.move == Move::skip) skip_to_live(state);
  if (c.move == Move::raise_to_12s) set_delay(state, 12000);
  run_until(t0 + 25s);

  EXPECT_EQ(snap().target_delay_ms, c.delay_ms);
  ASSERT_GT(sink.tags.size(), before);
  EXPECT_EQ(sink.sent[before].ts, c.first_ts);
  if (c.key_frames) {
    const FlvTag* video = sink.first(MediaKind::video, before);
    ASSERT_TRUE(video);
    EXPECT_TRUE(is_video_key_frame(*video)) << "the first picture after the jump";
  }
  for (size_t i = before; i < sink.sent.size(); ++i) {
    const auto& sent = sink.sent[i];
    const Instant due = t0 + std::chrono::milliseconds(sent.ts) + std::chrono::milliseconds(c.delay_ms);
    if (sent.ts < c.paced_ts) {
      EXPECT_EQ(sent.at, jump_at) << sent.ts << " catches up at once";
    } else {
      EXPECT_EQ(sent.at, std::max(due, jump_at)) << sent.ts << " at the delay shown";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    LowerSkipRaise, Jumps,
    ::testing::Values(
        JumpCase{"lower, AVC", Move::lower_to_2s, true, false, false, 18000, 18520, 2000},
        JumpCase{"lower, HEVC", Move::lower_to_2s, true, true, false, 18000, 18520, 2000},
        JumpCase{"skip, AVC", Move::skip, true, false, false, 20000, 20520, 0},
        JumpCase{"skip, HEVC", Move::skip, true, true, false, 20000, 20520, 0},
        JumpCase{"raise, HEVC", Move::raise_to_12s, true, true, false, 8000, 8520, 12000},
        JumpCase{"lower, audio alone", Move::lower_to_2s, false, false, true, 18520, 18520, 2000},
        JumpCase{"lower, no key frames", Move::lower_to_2s, false, false, false, 18520, 18520,
                 2000},
        JumpCase{"skip, audio alone", Move::skip, false, false, true, 20520, 20520, 0}),
    [](const auto& info) {
      std::string name = info.param.name;
      for (char& ch : name) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return name;
    });

// A new HEVC configuration in the stretch a lower delay jumps over still reaches the destinations,
// before the key frame the jump lands on.
TEST_F(PlayoutSim, AJumpOverAKeyFrameHandsOnTheConfigurationJumpedOver) {
  KeepingSink& sink = add_keeping(reconciler, "a");
  key_frames = true;
  hevc = true;
  set_delay(state, 10000);
  start();
  run_until(t0 + 16s);
  channel.send(make_hevc_config(16000, t0 + 16001us, 2));
  run_until(t0 + 20500ms - 2ms);
  const size_t before = sink.tags.size();
  set_delay(state, 2000);
  run_until(t0 + 21s);
  ASSERT_GT(sink.tags.size(), before + 2);
  EXPECT_EQ(tag_info(sink.tags[before]).role, PacketRole::config);
  EXPECT_EQ(sink.tags[before].payload().back(), 2) << "the new configuration";
  EXPECT_EQ(sink.sent[before + 1].ts, 18000u);
  EXPECT_TRUE(is_video_key_frame(sink.tags[before + 1]));
}

// A dump over an HEVC SequenceStart keeps it (it still describes what follows) and does not take
// it for the key frame the stream resumes on, whatever its FrameType says.
TEST_F(PlayoutSim, ADumpOverASequenceStartKeepsItAndResumesOnTheNextKeyFrame) {
  KeepingSink& sink = add_keeping(reconciler, "a");
  key_frames = true;
  hevc = true;
  set_delay(state, 10000);
  start();
  run_until(t0 + 17500ms);
  channel.send(make_hevc_config(17500, t0 + 17501us, 2));
  run_until(t0 + 20s - 2ms);
  ASSERT_TRUE(request_dump(state, 4, now));  // 16 s .. 20 s, then up to the key frame at 21 s
  run_until(t0 + 35s);
  std::vector<uint32_t> after;
  size_t at = 0;
  while (sink.sent[at].ts != 15960) ++at;
  EXPECT_EQ(tag_info(sink.tags[at + 1]).role, PacketRole::config);
  EXPECT_EQ(sink.tags[at + 1].payload().back(), 2);
  EXPECT_EQ(sink.sent[at + 2].ts, 21000u);
  EXPECT_TRUE(is_video_key_frame(sink.tags[at + 2]));
}

// History keeps the newest key frame played, however short the protective buffer: a destination
// that starts now is primed from there.
TEST_F(PlayoutSim, TrimmingKeepsTheNewestKeyFramePlayed) {
  key_frames = true;
  state.write([](EngineState& s) { s.protective_buffer_secs = 10; });
  set_delay(state, 10000);
  start();
  run_until(t0 + 30500ms);
  const DelayBuffer& b = buffer();
  ASSERT_GT(b.read_idx, 0u);
  EXPECT_TRUE(is_video_key_frame(b.tags.front()));
  EXPECT_EQ(b.tags.front().timestamp(), 20000u) << "10.5 s old: kept beyond the 10 s";
  for (size_t i = 1; i < b.read_idx; ++i) EXPECT_FALSE(is_video_key_frame(b.tags[i]));
  run_until(t0 + 31s + 2ms);
  EXPECT_EQ(buffer().tags.front().timestamp(), 21000u) << "trimmed once the next one has played";
}

// ---- when the playout task wakes ----

TEST_F(PlayoutSim, WakingOnlyWhenSomethingIsDuePlaysEveryTagOnTime) {
  auto& sink = reconciler.add("a");
  set_delay(state, 10000);
  start();
  const int ticks = run_by_wake_until(t0 + 30s);
  ASSERT_EQ(sink.sent.size(), 501u);  // 0 .. 20000 ms of stream
  for (const auto& sent : sink.sent) {
    EXPECT_EQ(sent.at, t0 + std::chrono::milliseconds(sent.ts) + 10s) << "never late";
  }
  // One tick per tag that arrived (750) and per tag played (501), a few for the deadlines: not
  // 500 a second.
  EXPECT_LT(ticks, 750 + 501 + 30 * 4 + 10);
  EXPECT_EQ(reconciler.calls, 1 + 30 * 4);
}

TEST_F(PlayoutSim, LiveTagsPlayAsTheyComeAndAnIdleOutputSleeps) {
  auto& sink = reconciler.add("a");
  start();
  run_by_wake_until(t0 + 1s);
  ASSERT_EQ(sink.sent.size(), 26u);
  EXPECT_EQ(sink.sent.back().at, t0 + 1s) << "sent as it came";

  ingest_on = false;
  skip_to_live(state);
  run_by_wake_until(now);
  EXPECT_LE(run_by_wake_until(now + 10s), 41) << "nothing due: only the 250 ms deadlines";
}

TEST_F(PlayoutSim, TheGraceAndTheTailAreDeadlinesTheTaskWakesFor) {
  auto& sink = reconciler.add("a");
  set_delay(state, 3000);
  start();
  run_by_wake_until(t0 + 5s - 2ms);
  end_source();
  run_by_wake_until(t0 + 5s + 3s + Playout::kSourceGrace + 300ms);
  EXPECT_EQ(sink.sent.back().at, t0 + sink.sent.back().ts * 1ms + 3s) << "the tail on time";
  EXPECT_EQ(playout->end(), OutputEnd::finished);
}

TEST_F(PlayoutSim, DueTimesTheIngestAnswersForDoNotWakeTheTask) {
  reconciler.add("a");
  set_delay(state, 1000);
  start();
  run_until(t0 + 2s);
  const auto due = playout->next_due();
  ASSERT_TRUE(due.has_value());
  ASSERT_GT(*due, now);
  const Instant deadlines = std::min(playout->next_reconcile(), now + Playout::kStatusPeriod);
  ASSERT_LT(*due, deadlines);
  EXPECT_EQ(playout->next_wake(now), *due);
  EXPECT_EQ(playout->next_wake(now, *due + 1us), *due) << "due before the ingest wakes";
  EXPECT_EQ(playout->next_wake(now, *due), deadlines) << "the ingest wakes for it";
  EXPECT_EQ(playout->next_wake(now, now), deadlines);
}
}  // namespace
}  // namespace vornell

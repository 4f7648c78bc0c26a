// The engine against real peers: FFmpeg as encoder, listener and pushers; nginx-rtmp and an
// `ffmpeg -listen 1` receiver as destinations.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "e2e/peers.h"
#include "rtmp_engine/engine_control.h"
#include "rtmp_engine/ingest_supervisor.h"
#include "rtmp_engine/pusher_reconciler.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace vornell {
namespace {

using namespace std::chrono_literals;
using namespace vornell::testing;
using ::testing::Contains;
using ::testing::HasSubstr;

const std::filesystem::path kNginxTemplate = VORNELL_TESTS_DIR "/e2e/nginx.conf.in";

// Largest step between consecutive video timestamps: a gap in what a destination received.
int64_t largest_step(const std::vector<int64_t>& ts) {
  int64_t worst = 0;
  for (size_t i = 1; i < ts.size(); ++i) worst = std::max(worst, ts[i] - ts[i - 1]);
  return worst;
}

bool monotonic(const std::vector<int64_t>& ts) {
  return std::is_sorted(ts.begin(), ts.end());
}

class EngineEndToEnd : public ::testing::Test {
 protected:
  static inline TempDir* clips = nullptr;
  static void SetUpTestSuite() { clips = new TempDir; }
  static void TearDownTestSuite() {
    delete clips;
    clips = nullptr;
  }

  TempDir dir;
  SharedState state{EngineState{}, SettingsFile(dir.path() / "settings.json")};
  LogCapture log;
  uint16_t ingest_port = free_port();
  std::unique_ptr<IngestSupervisor> supervisor;

  void start_engine(std::string ffmpeg = "ffmpeg") {
    supervisor = std::make_unique<IngestSupervisor>(kPrimaryInput, ingest_port, state,
                                                    [ffmpeg] { return ffmpeg; });
    supervisor->start();
    if (ffmpeg == "ffmpeg") wait_for_port(ingest_port);
  }
  void TearDown() override {
    if (supervisor) supervisor->stop();
  }

  std::string ingest_url() const {
    return "rtmp://127.0.0.1:" + std::to_string(ingest_port) + "/live/app";
  }
  std::filesystem::path clip(int seconds) { return make_clip(clips->path(), seconds); }
  void add(StreamDestination d) {
    state.write([&](EngineState& s) { s.destinations.push_back(std::move(d)); });
  }
  EngineState snap() { return state.snapshot(); }
  size_t count_lines(const std::string& part) {
    auto texts = log.texts();
    return static_cast<size_t>(std::count_if(texts.begin(), texts.end(), [&](const std::string& t) {
      return t.find(part) != std::string::npos;
    }));
  }
};

// With the cut-at-once setting, the end of the source ends every destination at once.
TEST_F(EngineEndToEnd, LiveToTwoDestinationsThenDisconnectAndReconnect) {
  Nginx nginx(dir.path() / "nginx", kNginxTemplate);
  ListenReceiver receiver(dir.path() / "received.flv");
  state.write([](EngineState& s) { s.finish_tail = false; });
  add(destination("1", nginx.url() + "///", "key1"));
  add(destination("2", receiver.url(), "key"));
  start_engine();
  EXPECT_EQ(snap().mode, "disconnected");

  auto encoder = publish(clip(6), ingest_url());
  ASSERT_TRUE(wait_until([&] { return snap().is_connected; }, 10s));
  EXPECT_EQ(snap().mode, "live");
  EXPECT_TRUE(snap().connected_since.has_value());
  // The clip is about 1.7 Mbit/s; the first window also holds the listener's start-up burst.
  std::this_thread::sleep_until(*snap().connected_since + 4500ms);
  auto bitrate = snap().measured_bitrate_bps;
  EXPECT_GT(bitrate, 1'000'000u);
  EXPECT_LT(bitrate, 2'800'000u);

  encoder.wait();
  ASSERT_TRUE(wait_until([&] { return !snap().is_connected; }, 5s));
  auto s = snap();
  EXPECT_EQ(s.mode, "disconnected");
  EXPECT_EQ(s.packets_in, 0u);
  EXPECT_EQ(s.packets_out, 0u);
  EXPECT_EQ(s.measured_bitrate_bps, 0u);
  EXPECT_FALSE(s.connected_since.has_value());
  ASSERT_TRUE(wait_until([&] { return count_lines("Waiting for source") == 2; }, 3s));
  std::vector<std::string> order;
  for (const auto& t : log.texts()) {
    if (t.find("Source disconnected") != std::string::npos ||
        t.find("Waiting") != std::string::npos) {
      order.push_back(t);
    }
  }
  EXPECT_THAT(order, ::testing::ElementsAre(
                         "[vornell] [horizontal] Waiting for source on " + ingest_url() + " ...",
                         "[vornell] [horizontal] Source disconnected.",
                         "[vornell] [horizontal] Source disconnected. Restarting listener...",
                         "[vornell] [horizontal] Waiting for source on " + ingest_url() + " ..."));
  // The started line names the URL without the key and without the trailing slashes.
  EXPECT_THAT(
      log.texts(),
      Contains(::testing::StartsWith("[vornell] [horizontal] Destination started: dest-1 -> " +
                                     nginx.url() + " (video_hdr=")));
  for (const auto& t : log.texts()) EXPECT_THAT(t, ::testing::Not(HasSubstr("key1")));

  // Both destinations got the whole stream from its first frame, with timestamps from 0.
  receiver.wait();
  for (const auto& file : {nginx.recordings("key1").at(0), receiver.file()}) {
    Probe p = probe(file);
    EXPECT_THAT(p.streams, ::testing::ElementsAre("video", "audio")) << file;
    ASSERT_GT(p.video_ms.size(), 150u) << file;  // 6 s at 30 fps, nothing lost at the start
    EXPECT_LT(p.video_ms.front(), 100) << file;
    EXPECT_TRUE(monotonic(p.video_ms)) << file;
    EXPECT_LT(largest_step(p.video_ms), 100) << file;
  }

  // A reconnect starts afresh: a new recording, from 0 again.
  auto again = publish(clip(3), ingest_url());
  again.wait();
  ASSERT_TRUE(wait_until([&] { return nginx.recordings("key1").size() == 2; }, 5s));
  ASSERT_TRUE(wait_until([&] { return !snap().is_connected; }, 5s));
  std::this_thread::sleep_for(300ms);  // nginx closes the recording
  Probe second = probe(nginx.recordings("key1").at(1));
  ASSERT_GT(second.video_ms.size(), 60u);
  EXPECT_LT(second.video_ms.front(), 100);
}

TEST_F(EngineEndToEnd, DelayedStartThenRaiseLowerSkipAndAJoiningDestination) {
  Nginx nginx(dir.path() / "nginx", kNginxTemplate);
  add(destination("1", nginx.url(), "main"));
  set_delay(state, 5000);
  start_engine();
  auto encoder = publish(clip(24), ingest_url());

  ASSERT_TRUE(wait_until([&] { return snap().is_connected; }, 10s));
  Instant connected = *snap().connected_since;
  ASSERT_TRUE(wait_until([&] { return snap().mode == "building"; }, 1s));
  // Nothing leaves before the first tag is 5 s old.
  ASSERT_TRUE(wait_until([&] { return snap().packets_out > 0; }, 8s));
  EXPECT_GE(Clock::now() - connected, 5s);
  EXPECT_EQ(snap().mode, "vornell");
  EXPECT_DOUBLE_EQ(snap().build_progress, 1.0);

  std::this_thread::sleep_until(connected + 10s);
  log.clear();
  set_delay(state, 8000);
  ASSERT_TRUE(wait_until([&] { return count_lines("seek backward") == 1; }, 1s));
  EXPECT_THAT(
      log.texts(),
      Contains(::testing::MatchesRegex(
          R"(\[vornell\] \[horizontal\] Delay 5000.*8000ms: seek backward to read_idx [0-9]+ \(instant\))")));
  EXPECT_EQ(snap().mode, "vornell");

  std::this_thread::sleep_until(connected + 13s);
  set_delay(state, 3000);
  ASSERT_TRUE(wait_until([&] { return count_lines("seek forward") == 1; }, 1s));
  EXPECT_THAT(
      log.texts(),
      Contains(::testing::MatchesRegex(
          R"(\[vornell\] \[horizontal\] Delay 8000.*3000ms: seek forward to read_idx [0-9]+ \(jump-forward\))")));

  // A destination added while live is primed with the header, the sequence headers and the history.
  ListenReceiver late(dir.path() / "late.flv");
  add(destination("2", late.url(), "key"));
  ASSERT_TRUE(wait_until([&] { return count_lines("Destination started: dest-2") == 1; }, 1s));
  EXPECT_THAT(
      log.texts(),
      Contains(::testing::MatchesRegex(
          R"(.*Destination started: dest-2 -> rtmp://127.0.0.1:[0-9]+/live \(video_hdr=true, audio_hdr=true, replayed [1-9][0-9]+ broadcast tags, [1-9][0-9]* pending\))")));

  std::this_thread::sleep_until(connected + 16s);
  EXPECT_GE(snap().buffer_filled_secs, 14u);
  skip_to_live(state);
  ASSERT_TRUE(wait_until([&] { return snap().buffer_filled_secs == 0; }, 1s));
  EXPECT_EQ(snap().mode, "live");
  ASSERT_TRUE(wait_until([&] { return snap().buffer_filled_secs >= 2; }, 4s)) << "fills again";

  encoder.wait();
  late.wait();
  Probe joined = probe(late.file());
  EXPECT_THAT(joined.streams, ::testing::ElementsAre("video", "audio"));
  ASSERT_GT(joined.video_ms.size(), 100u);
  EXPECT_LT(joined.video_ms.front(), 100);
  EXPECT_TRUE(monotonic(joined.video_ms));
  // Its history reached back to the stream's start: more than the 8 s it was live for.
  EXPECT_GT(joined.video_ms.back(), 12'000);
}

// What a destination was given, tag by tag, kept where a pusher's input would be written: FFmpeg's
// decoder hides a picture whose reference never came, so a recording's decode log cannot show a
// jump that landed between key frames.
struct KeptTag {
  uint32_t ts;
  bool video_frame;  // coded pictures only, no configuration
  bool key_frame;
};
class KeepingSink : public DestinationSink {
 public:
  KeepingSink(std::string id, std::shared_ptr<std::vector<KeptTag>> kept, std::shared_ptr<std::mutex> mutex)
      : m_id(std::move(id)), m_kept(std::move(kept)), m_mutex(std::move(mutex)) {}
  const std::string& id() const override { return m_id; }
  const std::string& name() const override { return m_id; }
  bool alive() const override { return true; }
  bool write(const FlvTag& tag, Instant) override {
    const FlvTagInfo info = tag_info(tag);
    std::lock_guard lock(*m_mutex);
    m_kept->push_back({tag.timestamp(),
                       info.kind == MediaKind::video && info.role == PacketRole::frames,
                       info.key_frame});
    return true;
  }
  bool flush(Instant) override { return true; }
  bool write_header(std::span<const uint8_t>, Instant) override { return true; }

 private:
  std::string m_id;
  std::shared_ptr<std::vector<KeptTag>> m_kept;
  std::shared_ptr<std::mutex> m_mutex;
};

// The pictures where what a destination got is not the stream in order: its first, and each one
// after a step back or a step forward of more than half a second (a jump).
std::vector<KeptTag> jump_landings(const std::vector<KeptTag>& kept) {
  std::vector<KeptTag> out;
  std::optional<uint32_t> last;
  for (const KeptTag& t : kept) {
    if (!t.video_frame) continue;
    if (!last || t.ts < *last || t.ts > *last + 500) out.push_back(t);
    last = t.ts;
  }
  return out;
}

// Real H.264, with and without B-frames (x264 as OBS runs it). Lowering the delay from 10 s to 2 s,
// raising it to 6 s, a destination joining mid-stream and a skip to live: each destination's first
// picture and the first picture after each jump is a key frame. And a recording of it all decodes,
// every picture in presentation order (with B-frames a picture written before a jump may be shown
// after it).
class EngineJumps : public EngineEndToEnd, public ::testing::WithParamInterface<bool> {};

TEST_P(EngineJumps, EveryJumpLandsOnAKeyFrameAndTheRecordingDecodes) {
  Nginx nginx(dir.path() / "nginx", kNginxTemplate);
  std::map<std::string, std::shared_ptr<std::vector<KeptTag>>> kept;
  auto mutex = std::make_shared<std::mutex>();
  for (const char* id : {"kept-1", "kept-2"}) kept[id] = std::make_shared<std::vector<KeptTag>>();
  add(destination("kept-1", nginx.url(), "unused"));
  add(destination("rec", nginx.url(), "jumps"));
  set_delay(state, 10000);
  supervisor = std::make_unique<IngestSupervisor>(kPrimaryInput, ingest_port, state,
                                                  [] { return std::string("ffmpeg"); });
  supervisor->set_pusher_launcher(
      [&, real = ffmpeg_pusher_launcher("ffmpeg")](const StreamDestination& d, std::string* error)
          -> std::unique_ptr<DestinationSink> {
        if (kept.count(d.id)) return std::make_unique<KeepingSink>(d.id, kept[d.id], mutex);
        return real(d, error);
      });
  supervisor->start();
  wait_for_port(ingest_port);
  auto encoder = publish(make_clip(clips->path(), 24, GetParam()), ingest_url());
  ASSERT_TRUE(wait_until([&] { return snap().is_connected; }, 10s));
  const Instant connected = *snap().connected_since;

  std::this_thread::sleep_until(connected + 12s);
  set_delay(state, 2000);
  std::this_thread::sleep_until(connected + 15s);
  set_delay(state, 6000);
  add(destination("kept-2", nginx.url(), "unused"));
  std::this_thread::sleep_until(connected + 19s);
  skip_to_live(state);
  EXPECT_EQ(count_lines("seek forward"), 1u);
  EXPECT_EQ(count_lines("seek backward"), 1u);

  encoder.wait();
  ASSERT_TRUE(wait_until([&] { return snap().mode == "disconnected"; }, 10s));
  supervisor->stop();
  std::lock_guard lock(*mutex);
  for (const auto& [id, tags] : kept) {
    SCOPED_TRACE(id);
    const std::vector<KeptTag> landings = jump_landings(*tags);
    // kept-1: its start, the lower, the raise and the skip; kept-2: its start, the skip.
    EXPECT_EQ(landings.size(), id == "kept-1" ? 4u : 2u);
    for (const KeptTag& t : landings) EXPECT_TRUE(t.key_frame) << "a jump landed at " << t.ts;
  }
  std::this_thread::sleep_for(300ms);  // nginx closes the recording
  const auto recording = nginx.recordings("jumps").at(0);
  EXPECT_EQ(decode_errors(recording), "");
  EXPECT_GT(probe(recording).video_ms.size(), 150u);
}

INSTANTIATE_TEST_SUITE_P(H264, EngineJumps, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "WithBFrames" : "WithoutBFrames");
                         });

TEST_F(EngineEndToEnd, BrokenAndStuckDestinationsHurtNoOther) {
  Nginx nginx(dir.path() / "nginx", kNginxTemplate);
  ListenReceiver receiver(dir.path() / "received.flv");
  SilentServer stuck;
  add(destination("1", nginx.url(), "steady"));
  add(destination("2", receiver.url(), "key"));
  add(destination("3", stuck.url(), "key"));
  start_engine();
  auto encoder = publish(clip(10), ingest_url());
  ASSERT_TRUE(wait_until([&] { return snap().is_connected; }, 10s));
  std::this_thread::sleep_for(3s);

  receiver.kill();
  ASSERT_TRUE(wait_until([&] { return count_lines("Destination dest-2 closed") == 1; }, 3s));
  Instant closed = Clock::now();
  ASSERT_TRUE(wait_until([&] { return count_lines("Destination started: dest-2") == 2; }, 1s));
  EXPECT_LT(Clock::now() - closed, 400ms) << "replaced at the next reconcile";

  encoder.wait();
  ASSERT_TRUE(wait_until([&] { return !snap().is_connected; }, 5s));
  std::this_thread::sleep_for(300ms);
  Probe steady = probe(nginx.recordings("steady").at(0));
  ASSERT_GT(steady.video_ms.size(), 250u);
  EXPECT_LT(largest_step(steady.video_ms), 100) << "no gap while others broke or stalled";
  EXPECT_EQ(count_lines("Destination dest-1 closed"), 0u);
  EXPECT_EQ(count_lines("Destination started: dest-1"), 1u);
}

// Seconds of video in a recording, counted in frames (30 fps clips).
double video_seconds(const Probe& p) {
  return static_cast<double>(p.video_ms.size()) / 30.0;
}

TEST_F(EngineEndToEnd, StoppingTheEncoderStillAirsTheDelayedTail) {
  Nginx nginx(dir.path() / "nginx", kNginxTemplate);
  add(destination("1", nginx.url(), "tail"));
  set_delay(state, 5000);
  start_engine();
  publish(clip(16), ingest_url()).wait();
  ASSERT_TRUE(wait_until([&] { return !snap().is_connected; }, 5s));
  EXPECT_EQ(snap().mode, "vornell");
  EXPECT_GT(snap().tail_remaining_ms, 3000u);
  EXPECT_EQ(count_lines("Source ended: playing the delayed tail"), 1u);

  ASSERT_TRUE(wait_until([&] { return snap().mode == "disconnected"; }, 15s));
  // The line follows the status by a moment (it is written once the state lock is released).
  EXPECT_TRUE(wait_until([&] { return count_lines("Delayed tail played: output ended") == 1; }, 1s));
  // The pusher was ended cleanly: nginx closes the recording once its session ends.
  ASSERT_TRUE(wait_until([&] { return count_lines("Source disconnected.") == 2; }, 1s));
  std::this_thread::sleep_for(1s);
  ASSERT_EQ(nginx.recordings("tail").size(), 1u);
  Probe p = probe(nginx.recordings("tail").at(0));
  EXPECT_THAT(p.streams, ::testing::ElementsAre("video", "audio"));
  EXPECT_GE(video_seconds(p), 15.5) << "the whole stream aired, its last 5 s included";
  std::printf("figure: 16 s published at a 5 s delay, %.2f s recorded\n", video_seconds(p));
}

// An encoder that stops and comes back while the delay still holds its stream: the destination
// sees one publish holding both parts, with timestamps that never go back.
TEST_F(EngineEndToEnd, DropOutsShorterThanTheDelayAreBridgedInOneBroadcast) {
  Nginx nginx(dir.path() / "nginx", kNginxTemplate);
  set_delay(state, 10000);
  start_engine();
  for (auto gap : {3s, 8s}) {
    SCOPED_TRACE(gap.count());
    const std::string key = "gap" + std::to_string(gap.count());
    state.write([&](EngineState& s) { s.destinations = {destination("1", nginx.url(), key)}; });
    publish(clip(12), ingest_url()).wait();
    std::this_thread::sleep_for(gap);
    publish(clip(12), ingest_url()).wait();
    ASSERT_TRUE(wait_until([&] { return snap().mode == "disconnected"; }, 30s));
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(count_lines("drop-out bridged"), gap == 3s ? 1u : 2u);
      ASSERT_EQ(nginx.recordings(key).size(), 1u) << "one publish at the platform";
    Probe p = probe(nginx.recordings(key).at(0));
    EXPECT_THAT(p.streams, ::testing::ElementsAre("video", "audio"));
    EXPECT_GE(video_seconds(p), 23.0) << "both parts' frames";
    std::printf("figure: 12 s + %lld s gap + 12 s at a 10 s delay, %.2f s recorded in one file\n",
                static_cast<long long>(gap.count()), video_seconds(p));
    EXPECT_TRUE(monotonic(p.video_ms));
  }
}

TEST_F(EngineEndToEnd, ADumpErasesSecondsBeforeTheyAirAndTheStreamGoesOnToItsEnd) {
  Nginx nginx(dir.path() / "nginx", kNginxTemplate);
  add(destination("1", nginx.url(), "dump"));
  set_delay(state, 10000);
  start_engine();
  auto encoder = publish(clip(24), ingest_url());
  ASSERT_TRUE(wait_until([&] { return snap().is_connected; }, 10s));
  std::this_thread::sleep_until(*snap().connected_since + 14s);
  EngineStatus after = dump(state, 4);
  EXPECT_EQ(after.dump_count, 1u);
  EXPECT_EQ(after.last_dump_ms, 4000u);
  EXPECT_EQ(count_lines("Dump: removed 4000ms of stream"), 1u);
  encoder.wait();
  ASSERT_TRUE(wait_until([&] { return snap().mode == "disconnected"; }, 30s));
  std::this_thread::sleep_for(1s);

  ASSERT_EQ(nginx.recordings("dump").size(), 1u) << "destinations stayed connected";
  Probe p = probe(nginx.recordings("dump").at(0));
  EXPECT_THAT(p.streams, ::testing::ElementsAre("video", "audio"));
  EXPECT_TRUE(monotonic(p.video_ms));
  // 24 s published, 4 s dumped, and up to one more second: the rest of the group it cut into.
  EXPECT_GE(video_seconds(p), 24.0 - 4.0 - 1.1);
  EXPECT_LE(video_seconds(p), 24.0 - 4.0 + 0.1);
  std::printf("figure: 24 s at a 10 s delay with a 4 s dump, %.2f s recorded\n", video_seconds(p));
}

TEST_F(EngineEndToEnd, WithTheCutSettingADropOutEndsTheBroadcast) {
  Nginx nginx(dir.path() / "nginx", kNginxTemplate);
  add(destination("1", nginx.url(), "cut"));
  state.write([](EngineState& s) { s.finish_tail = false; });
  set_delay(state, 10000);
  start_engine();
  publish(clip(12), ingest_url()).wait();
  ASSERT_TRUE(wait_until([&] { return snap().mode == "disconnected"; }, 2s));
  std::this_thread::sleep_for(3s);
  publish(clip(12), ingest_url()).wait();
  ASSERT_TRUE(wait_until([&] { return snap().mode == "disconnected"; }, 2s));
  std::this_thread::sleep_for(1s);
  ASSERT_EQ(nginx.recordings("cut").size(), 2u) << "two publishes, as before";
  const double first = video_seconds(probe(nginx.recordings("cut").at(0)));
  EXPECT_LT(first, 4.0) << "the held-back 10 s never aired";
  std::printf("figure: cut setting, 12 s at a 10 s delay, %.2f s recorded\n", first);
}

// rtmps:// destinations must prove who they are before they get a stream key; one more authority
// can be trusted (the program takes it from VORNELL_CA_FILE).
TEST_F(EngineEndToEnd, RtmpsDestinationsAreVerifiedAndWhyOneFailedIsSaid) {
  Nginx nginx(dir.path() / "nginx", kNginxTemplate);
  TestCertificates certs(dir.path() / "certs");
  TlsFront impostor(dir.path() / "impostor", nginx.port(), certs.self_signed());
  TlsFront trusted(dir.path() / "trusted", nginx.port(), certs.signed_by_ca());
  add(destination("1", impostor.url(), "live_impostor_key"));
  add(destination("2", trusted.url(), "trusted"));
  supervisor = std::make_unique<IngestSupervisor>(kPrimaryInput, ingest_port, state,
                                                  [] { return std::string("ffmpeg"); });
  supervisor->set_pusher_ca_file(certs.ca().string());
  supervisor->start();
  wait_for_port(ingest_port);
  auto encoder = publish(clip(6), ingest_url());
  ASSERT_TRUE(wait_until([&] { return count_lines("Destination dest-1 said: ") >= 1; }, 10s));
  encoder.wait();
  std::this_thread::sleep_for(1s);

  EXPECT_TRUE(nginx.recordings("live_impostor_key").empty()) << "the key never reached it";
  for (const auto& line : log.texts()) {
    EXPECT_THAT(line, ::testing::Not(HasSubstr("live_impostor_key")));
    if (line.find("dest-1 said: ") != std::string::npos) std::printf("figure: %s\n", line.c_str());
  }
  EXPECT_EQ(count_lines("Destination dest-1 said: [tls] Peer certificate failed verification"),
            count_lines("Destination dest-1 said: "));
  ASSERT_EQ(nginx.recordings("trusted").size(), 1u);
  EXPECT_GT(probe(nginx.recordings("trusted").at(0)).video_ms.size(), 100u);
}

// Why both FFmpeg roles run with "-fflags flush_packets" alone: with "nobuffer" the listener throws
// away what it reads while probing, and its output starts seconds into the stream.
TEST_F(EngineEndToEnd, ListenerFlagsDecideWhetherTheStartOfTheStreamIsLost) {
  auto first_video_ms = [&](const std::string& fflags) -> int64_t {
    uint16_t port = free_port();
    auto file = dir.path() / ("listener-" + fflags + ".flv");
    auto args = listener_arguments("rtmp://127.0.0.1:" + std::to_string(port) + "/live/app");
    args[4] = fflags;
    args.back() = file.string();
    auto listener = spawn("ffmpeg", args);
    wait_for_port(port);
    publish(clip(4), "rtmp://127.0.0.1:" + std::to_string(port) + "/live/app").wait();
    listener.wait();
    Probe p = probe(file);
    return p.video_ms.empty() ? -1 : p.video_ms.front();
  };
  EXPECT_GT(first_video_ms("nobuffer+flush_packets"), 1000) << "the old flags lose the start";
  int64_t ours = first_video_ms(listener_arguments("x")[4]);
  EXPECT_GE(ours, 0);
  EXPECT_LT(ours, 100) << "ours keep it";
}

// A client that starts an RTMP handshake and never finishes it holds the listener's one
// connection: the encoder gets in again once the listener has given up on it.
TEST_F(EngineEndToEnd, AHalfHandshakeLocksTheEncoderOutForSecondsNotForever) {
  start_engine();
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(ingest_port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const char half[] = "\x03 half of C1";
  ASSERT_GT(::send(fd, half, sizeof half - 1, 0), 0);
  ASSERT_TRUE(wait_until([&] { return count_lines("Invalid FLV stream") == 1; }, 15s))
      << "the listener gives up on it";
  wait_for_port(ingest_port);
  auto encoder = publish(clip(3), ingest_url());
  EXPECT_TRUE(wait_until([&] { return snap().packets_in > 30; }, 10s)) << "while it stays open";
  encoder.wait();
  ::close(fd);
}

TEST_F(EngineEndToEnd, ObsStyleServerWithEmptyKeyIsAccepted) {
  start_engine();
  // OBS with Server rtmp://127.0.0.1:1935/live and an empty stream key publishes to app "live" with
  // no stream name; the listener accepts it like rtmp://127.0.0.1:1935/live/app.
  auto encoder = publish(clip(3), "rtmp://127.0.0.1:" + std::to_string(ingest_port) + "/live");
  ASSERT_TRUE(wait_until([&] { return snap().packets_in > 60; }, 10s));
  encoder.wait();
}

TEST_F(EngineEndToEnd, MissingFfmpegIsReportedAndNothingElseStops) {
  start_engine((dir.path() / "no-such-ffmpeg").string());
  ASSERT_TRUE(
      wait_until([&] { return count_lines("Failed to start FFmpeg ingest server") == 1; }, 3s));
  const std::string failure =
      "[vornell] [horizontal] Failed to start FFmpeg ingest server: exec: No such file or "
      "directory";
  ASSERT_TRUE(wait_until([&] { return count_lines("Trying again every") == 1; }, 3s));
  auto lines = log.lines();
  auto said = std::find_if(lines.begin(), lines.end(),
                           [&](const auto& line) { return line.text == failure; });
  ASSERT_NE(said, lines.end());
  EXPECT_EQ(said->stream, LogStream::err);
  // The state stays usable: control operations still answer.
  EXPECT_EQ(set_delay(state, 1000).target_delay_ms, 1000u);
  EXPECT_FALSE(snap().is_connected);
}

// A streamer who puts FFmpeg in place while the program runs gets a listener without a restart;
// the failure is said (and handed to the hook, which shows the box) once, not at every try.
TEST_F(EngineEndToEnd, MissingFfmpegIsTriedAgainUntilItIsInPlace) {
  const auto program = dir.path() / "ffmpeg-later";
  std::vector<std::string> reported;
  std::mutex reported_mutex;
  supervisor = std::make_unique<IngestSupervisor>(kPrimaryInput, ingest_port, state,
                                                  [program] { return program.string(); });
  supervisor->set_start_retry_period(50ms);
  supervisor->set_start_failure_hook([&](const std::string& error) {
    std::lock_guard lock(reported_mutex);
    reported.push_back(error);
  });
  supervisor->start();
  ASSERT_TRUE(wait_until([&] { return count_lines("Trying again every 50 ms") == 1; }, 3s));
  std::this_thread::sleep_for(300ms);  // several more tries
  {
    std::lock_guard lock(reported_mutex);
    EXPECT_THAT(reported, ::testing::ElementsAre("exec: No such file or directory"));
  }
  EXPECT_EQ(count_lines("Failed to start FFmpeg ingest server"), 1u);
  EXPECT_EQ(count_lines("Waiting for source"), 1u);

  std::filesystem::path ffmpeg;
  std::istringstream path(std::getenv("PATH") ? std::getenv("PATH") : "");
  for (std::string folder; ffmpeg.empty() && std::getline(path, folder, ':');) {
    if (std::filesystem::exists(std::filesystem::path(folder) / "ffmpeg")) {
      ffmpeg = std::filesystem::path(folder) / "ffmpeg";
    }
  }
  ASSERT_FALSE(ffmpeg.empty()) << "no ffmpeg on PATH";
  std::filesystem::create_symlink(ffmpeg, program);
  wait_for_port(ingest_port);
  EXPECT_EQ(count_lines("FFmpeg ingest server started."), 1u);
  auto encoder = publish(clip(2), ingest_url());
  ASSERT_TRUE(wait_until([&] { return snap().is_connected; }, 10s));
  encoder.wait();
  std::lock_guard lock(reported_mutex);
  EXPECT_EQ(reported.size(), 1u);
}

}  // namespace
}  // namespace vornell

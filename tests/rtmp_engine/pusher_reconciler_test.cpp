/*
 * Exercises the code that turns a configured destination into a running push: building the target
 * address and ffmpeg arguments, refusing unusable addresses, and starting, priming, stopping and
 * retrying pushers. The fixture feeds settings through SharedState and media through a
 * DelayBuffer, then calls reconcile with a time of its own choosing. The reconciler asks the
 * fixture's launch callback for a sink and places it in the caller's list. Results are read back
 * from the recorded sinks, the launch addresses and the captured log. Since log lines are compared
 * as whole strings, rewording a message in the engine breaks these tests.
 */
#include "rtmp_engine/pusher_reconciler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "rtmp_engine/destination_pusher.h"
#include "rtmp_engine/destination_url.h"
#include "support/fake_destinations.h"
#include "support/flv_builders.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace vornell {
namespace {

using namespace vornell::testing;
using namespace std::chrono_literals;
using ::testing::ElementsAre;

// Tests pass t0 plus an offset as the current time, so a pause of many seconds elapses without
// sleeping.
const Instant t0 = Instant{} + 1000s;

TEST(PushUrl, TrailingSlashesGoAndTheKeyFollowsOneSlash) {
  EXPECT_EQ(push_url("rtmp://a/app///", "k"), "rtmp://a/app/k");
  // With an empty key the slashes are still trimmed and none is added back.
  EXPECT_EQ(push_url("rtmp://a/app///", ""), "rtmp://a/app");
  EXPECT_EQ(push_url("rtmp://a/app", "live_1"), "rtmp://a/app/live_1");
  // ffmpeg applies options to the next file named, so the first "-f flv" describes the piped input
  // and everything after "pipe:0" belongs to the output. The order of this list therefore matters
  // as much as its content.
  EXPECT_EQ(pusher_arguments("rtmp://x/k"),
            (std::vector<std::string>{"-hide_banner", "-loglevel", "warning", "-fflags",
                                      "flush_packets", "-f", "flv", "-i", "pipe:0", "-c", "copy",
                                      "-tls_verify", "1", "-f", "flv", "rtmp://x/k"}));
  // The CA file adds its two arguments among the output options, ahead of the address. Without
  // one, as above, "-ca_file" is absent altogether.
  EXPECT_EQ(
      pusher_arguments("rtmps://x/k", "/etc/ca.pem"),
      (std::vector<std::string>{"-hide_banner", "-loglevel", "warning", "-fflags", "flush_packets",
                                "-f", "flv", "-i", "pipe:0", "-c", "copy", "-tls_verify", "1",
                                "-ca_file", "/etc/ca.pem", "-f", "flv", "rtmps://x/k"}));
}

TEST(DestinationUrl, OnlyRtmpAddressesWithAHostReachFfmpeg) {
  const char* scheme = "The server URL must begin with rtmp:// or rtmps://";
  const char* host = "The server URL must name a host, as in rtmp://live.example.com/app";
  const char* blank = "The server URL must not contain spaces or control characters";
  // A null second entry means the address is accepted. The scheme is judged before blanks: "-f
  // null -" contains spaces yet must give the scheme message. The scheme matches in either case, a
  // port without a name does not count as a host, and a host part with a user name in front is
  // refused.
  const std::pair<const char*, const char*> cases[] = {
      {"rtmp://live.twitch.tv/app", nullptr},
      {"rtmps://a.rtmp.youtube.com:443/live2", nullptr},
      {"RTMPS://Ingest.Example/app", nullptr},
      {"rtmp://127.0.0.1:1936", nullptr},
      {"rtmp://[::1]:1936/app", nullptr},
      {"/tmp/stolen.flv", scheme},
      {"file:/home/streamer/.ssh/id_rsa", scheme},
      {"file:///tmp/x.flv", scheme},
      {"pipe:1", scheme},
      {"-y", scheme},
      {"-f null -", scheme},
      {"http://example.com/app", scheme},
      {"rtmpt://example.com/app", scheme},
      {"tcp://example.com:1935", scheme},
      {"rtmp:/example.com/app", scheme},
      {"", scheme},
      {"rtmp://", host},
      {"rtmp:///app", host},
      {"rtmps://:443/app", host},
      {"rtmp://user@evil/app", host},
      {"rtmp://example.com/app -y", blank},
      {"rtmp://example.com/app\n-y", blank},
      {"rtmp://example.com/app\t-y", blank},
      {"rtmp://example.com/a\x7f", blank},
  };
  for (const auto& [url, problem] : cases) {
    SCOPED_TRACE(url);
    EXPECT_EQ(destination_url_problem(url),
              problem ? std::optional<std::string>(problem) : std::nullopt);
  }
}

// Members are built in declaration order and destroyed in reverse. The directory must therefore
// precede the settings file inside it, and the state and file header must precede the reconciler
// that is constructed from them.
class Reconcile : public ::testing::Test {
 protected:
  TempDir dir;
  SharedState state{EngineState{}, SettingsFile(dir.path() / "settings.json")};
  LogCapture log;
  // Borrowed pointers; the sinks belong to the list once the callback returns them. An entry
  // dangles after its sink is destroyed, so tests that stop or fail pushers use only the size,
  // which never shrinks and so counts launches.
  std::vector<RecordingSink*> launched;
  std::vector<std::string> launch_urls;
  bool launch_fails = false;
  bool header_fails = false;
  FlvFileHeader file_header{{'F', 'L', 'V', 1, 5, 0, 0, 0, 9}};
  PusherReconciler reconciler{
      kPrimaryInput, state, file_header,
      [this](const StreamDestination& d, std::string* error) -> std::unique_ptr<DestinationSink> {
        // This check comes before anything is recorded, so a failed launch leaves both launch
        // lists unchanged.
        if (launch_fails) {
          *error = "exec: No such file or directory";
          return nullptr;
        }
        launch_urls.push_back(push_url(d.url, d.key));
        auto sink = std::make_unique<RecordingSink>(d.id, d.name);
        // Copied at launch time: changing header_fails affects later sinks, not those already
        // running.
        sink->fail_header = header_fails;
        sink->error_line = "rtmp://ingest/app/****: Connection refused";
        launched.push_back(sink.get());
        return sink;
      }};
  SinkList sinks;
  DelayBuffer buffer;

  void add(const std::string& id, bool enabled = true, std::string platform = "custom",
           std::string input = "horizontal") {
    state.write([&](EngineState& s) {
      StreamDestination d;
      d.id = id;
      d.name = "name-" + id;
      d.platform = platform;
      d.url = "rtmp://ingest/app/";
      d.key = "secret-" + id;
      d.enabled = enabled;
      d.input = input;
      s.destinations.push_back(d);
    });
  }
  void set_enabled(const std::string& id, bool on) {
    state.write([&](EngineState& s) {
      for (auto& d : s.destinations) {
        if (d.id == id) d.enabled = on;
      }
    });
  }
  // Makes a running pusher fail its next write, as a broken pipe would.
  void kill(size_t i) {
    // The cast holds because the launch callback makes nothing but RecordingSink. An index past
    // the end throws, so callers need a sink in the list.
    auto* sink = static_cast<RecordingSink*>(sinks.at(i).get());
    sink->fail_next_write = true;
    // The write uses up the armed failure here, so the next reconcile finds a sink that has
    // already failed.
    sink->write(make_tag(0), t0);
  }
};

TEST_F(Reconcile, PrimesNewDestinationsWithHeaderSequenceHeadersAndHistory) {
  // The stream's sequence headers have left the buffer with the oldest history; the buffer
  // remembers them.
  buffer.tags.push_back(make_tag(0, t0, 9, {0x17, 0x00, 1}));
  buffer.tags.push_back(make_tag(0, t0, 8, {0xAF, 0x00, 1}));
  for (uint32_t i = 0; i < 903; ++i) buffer.tags.push_back(make_tag(i * 33, t0));
  buffer.read_idx = 902;
  // The 905 tags become 903 and the read position moves from 902 to 900. That leaves 900 tags
  // already aired, to be replayed, and 3 still pending.
  buffer.drop_front(2);
  add("1");
  reconciler.reconcile(sinks, buffer, t0);

  ASSERT_EQ(sinks.size(), 1u);
  EXPECT_EQ(launched[0]->header,
            std::vector<uint8_t>(file_header.bytes.begin(), file_header.bytes.end()));
  // An assertion that stops the test, because the lines below index up to 901.
  ASSERT_EQ(launched[0]->sent.size(), 902u) << "two sequence headers, then 900 history tags";
  EXPECT_EQ(launched[0]->sent[2].ts, 0u);
  EXPECT_EQ(launched[0]->sent[901].ts, 899u * 33);
  EXPECT_EQ(launch_urls, std::vector<std::string>{"rtmp://ingest/app/secret-1"});
  EXPECT_THAT(log.texts(),
              ElementsAre("[vornell] [horizontal] Destination started: name-1 -> "
                          "rtmp://ingest/app (video_hdr=true, audio_hdr=true, replayed "
                          "900 broadcast tags, 3 pending)"));
}

// An HEVC stream with its HDR Metadata and Opus audio: the configuration in the order it came,
// then history from its first key frame on (what lies before it would not decode), then the
// pending tags through playout.
TEST_F(Reconcile, PrimesEnhancedConfigurationThenHistoryFromAKeyFrame) {
  const FlvTag hevc = make_hevc_config(0, t0);
  const FlvTag opus = make_tag(0, t0, 8, ex_audio(0, "Opus", {1}));
  const FlvTag hdr = make_tag(0, t0, 9, ex_video(1, 4, "hvc1", {2}));
  for (const FlvTag& t : {hevc, opus, hdr}) buffer.tags.push_back(t);
  buffer.tags.push_back(make_hevc_frame(960, t0));
  buffer.tags.push_back(make_tag(980, t0, 8, ex_audio(1, "Opus")));
  buffer.tags.push_back(make_hevc_frame(1000, t0, true));
  buffer.tags.push_back(make_tag(1000, t0, 8, ex_audio(1, "Opus")));
  buffer.tags.push_back(make_hevc_frame(1040, t0));
  buffer.tags.push_back(make_hevc_frame(1080, t0));
  // Positions 0 to 7 have aired and only the frame at 1080 is pending. Replay starts at the key
  // frame at 1000, so both the frame at 960 and the audio at 980 are skipped. The three
  // configuration tags are sent but not counted in the log's "replayed 3".
  buffer.read_idx = 8;
  add("1");
  reconciler.reconcile(sinks, buffer, t0);

  ASSERT_EQ(sinks.size(), 1u);
  std::vector<uint32_t> sent_ts;
  for (const auto& sent : launched[0]->sent) sent_ts.push_back(sent.ts);
  EXPECT_EQ(sent_ts, (std::vector<uint32_t>{0, 0, 0, 1000, 1000, 1040}));
  EXPECT_THAT(log.texts(),
              ElementsAre("[vornell] [horizontal] Destination started: name-1 -> "
                          "rtmp://ingest/app (video_hdr=true, audio_hdr=true, replayed "
                          "3 broadcast tags, 1 pending)"));
}

// The configuration comes from the buffer at the point where priming starts, not from what the
// encoder sent last: during the delayed tail the encoder has already ended its sequence, and with a
// delay a newer configuration (a resolution change) may be waiting that the history was not coded
// with.
TEST_F(Reconcile, PrimesTheConfigurationInForceWhereTheHistoryStarts) {
  // The configurations carry timestamps 1, 2 and 3, which no frame uses, so the list of sent
  // timestamps shows which one went out and where.
  const FlvTag first = make_hevc_config(1, t0, 1);
  const FlvTag second = make_hevc_config(2, t0, 2);
  const FlvTag newest = make_hevc_config(3, t0, 3);
  const FlvTag end = make_tag(4, t0, 9, ex_video(1, 2, "hvc1", {}));
  buffer.tags.push_back(first);
  buffer.tags.push_back(make_hevc_frame(90, t0));  // leaves with the first config
  buffer.tags.push_back(make_hevc_frame(100, t0, true));
  buffer.tags.push_back(make_hevc_frame(140, t0));
  buffer.tags.push_back(second);  // mid-history: replayed in its place
  buffer.tags.push_back(make_hevc_frame(180, t0, true));
  buffer.tags.push_back(make_hevc_frame(220, t0));
  buffer.tags.push_back(newest);  // pending: reaches it through playout
  buffer.tags.push_back(end);
  buffer.read_idx = 7;
  // Removes the first configuration and the frame at 90, moving the read position from 7 to 5.
  // Configuration 1 must now come from the buffer's memory, while 2 is still among the five aired
  // tags.
  buffer.drop_front(2);
  add("1");
  reconciler.reconcile(sinks, buffer, t0);

  ASSERT_EQ(sinks.size(), 1u);
  EXPECT_EQ(launched[0]->timestamps(), (std::vector<uint32_t>{1, 100, 140, 2, 180, 220}));

  // A SequenceEnd that has aired forgets the configuration: after it, nothing is primed.
  EXPECT_TRUE(buffer.configs_at(buffer.tags.size()).empty());
}

TEST_F(Reconcile, StartsOnlyWantedDestinationsAndStopsThoseNoLongerWanted) {
  // Of these four only "1" may start: "2" is disabled, "3" belongs to another input, and "4" names
  // a platform that is refused with a log line. "2" and "3" are passed over silently.
  add("1");
  add("2", false);
  add("3", true, "custom", "vertical");
  add("4", true, "ghost_window");
  reconciler.reconcile(sinks, buffer, t0);
  ASSERT_EQ(sinks.size(), 1u);
  EXPECT_EQ(sinks[0]->id(), "1");
  EXPECT_THAT(
      log.texts(),
      ElementsAre("[vornell] [horizontal] Destination started: name-1 -> rtmp://ingest/app "
                  "(video_hdr=false, audio_hdr=false, replayed 0 broadcast tags, 0 pending)",
                  "[vornell] [horizontal] Destination name-4 failed: ghost_window destination "
                  "'name-4' ignored: TikTok support is not built into this binary"));
  log.clear();

  set_enabled("1", false);
  set_enabled("2", true);
  reconciler.reconcile(sinks, buffer, t0 + 250ms);
  ASSERT_EQ(sinks.size(), 1u);
  EXPECT_EQ(sinks[0]->id(), "2");
  // Checks only the first line: the stop must be logged before anything the same pass reports
  // about starting others.
  EXPECT_EQ(log.texts().at(0), "[vornell] [horizontal] Stopping destination name-1");
}

TEST_F(Reconcile, ADestinationWhoseUrlIsNoRtmpAddressNeverStarts) {
  add("1");
  state.write([](EngineState& s) { s.destinations[0].url = "/home/streamer/stream.flv"; });
  reconciler.reconcile(sinks, buffer, t0);
  EXPECT_TRUE(sinks.empty());
  // The callback records every successful launch, so an empty list shows that the address was
  // refused before a launch was attempted.
  EXPECT_TRUE(launch_urls.empty());
  EXPECT_THAT(log.texts(), ElementsAre("[vornell] [horizontal] Destination name-1 failed: The "
                                       "server URL must begin with rtmp:// or rtmps://"));
}

TEST_F(Reconcile, AFailingDestinationIsRetriedWithGrowingPauses) {
  add("1");
  reconciler.reconcile(sinks, buffer, t0);
  ASSERT_EQ(launched.size(), 1u);

  // Each attempt fails at once; attempts come at +0 (next reconcile), then 1 s, 2 s, 4 s later.
  Instant now = t0;
  std::vector<std::chrono::milliseconds> attempts_at;
  // The bound keeps the loop finite if retries stop coming; with the expected pauses it ends after
  // 65 rounds.
  for (int i = 0; i < 4000 && attempts_at.size() < 5; ++i) {  // 1000 s of reconciles every 250 ms
    // During a pause the list is empty and there is nothing to kill.
    if (!sinks.empty()) kill(0);
    size_t before = launched.size();
    now += 250ms;
    reconciler.reconcile(sinks, buffer, now);
    if (launched.size() > before) {
      attempts_at.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(now - t0));
    }
  }
  // Each pause runs from the reconcile that finds the failure, one 250 ms step after the launch.
  // The launch at 250 is found dead at 500 and retried 1 s later at 1500; that one is found at
  // 1750 and retried 2 s later at 3750.
  EXPECT_THAT(attempts_at, ElementsAre(250ms, 1500ms, 3750ms, 8000ms, 16250ms));

  // A pusher that ran for 30 s clears the record: its failure is retried at the next reconcile.
  now += 30s;
  kill(0);
  size_t before = launched.size();
  reconciler.reconcile(sinks, buffer, now + 250ms);
  EXPECT_EQ(launched.size(), before + 1);
}

TEST_F(Reconcile, StartFailuresAreReportedAndBackedOffToo) {
  add("1");
  launch_fails = true;
  // The rounds cover 0 to 1750 ms. Attempts fall at 0, 250 and 1250 ms, and the next would be due
  // 2 s later, outside the loop, hence three log lines.
  for (int i = 0; i < 8; ++i) reconciler.reconcile(sinks, buffer, t0 + i * 250ms);
  // At 0 and 250 ms (first retry at the next reconcile), then 1 s after that.
  EXPECT_EQ(log.texts().size(), 3u);
  EXPECT_EQ(log.texts()[0],
            "[vornell] [horizontal] Destination name-1 failed: exec: No such file or directory");

  // A pusher that is gone before its header is written: the system's reason, then its own words.
  add("2");
  launch_fails = false;
  header_fails = true;
  log.clear();
  // At 10 s the pause of "1" is over too, so both destinations are attempted and both fail. The
  // checks below therefore look for single lines instead of comparing the whole log.
  reconciler.reconcile(sinks, buffer, t0 + 10s);
  EXPECT_THAT(log.texts(),
              ::testing::Contains("[vornell] [horizontal] Destination name-2 failed: write FLV "
                                  "header: Broken pipe"));
  EXPECT_THAT(log.texts(), ::testing::Contains("[vornell] Destination name-2 said: "
                                               "rtmp://ingest/app/****: Connection refused"));
  // A sink whose header could not be written must not stay in the list.
  EXPECT_TRUE(sinks.empty());
}

}  // namespace
}  // namespace vornell

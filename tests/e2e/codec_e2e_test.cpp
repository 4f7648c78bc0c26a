// HEVC and AV1 in enhanced RTMP through the engine, as OBS 29.1 and newer send them. Debian 12's
// FFmpeg 5.1 encodes the clips (libx265, SVT-AV1) but can neither read nor write enhanced RTMP, so
// an FFmpeg 7.1 built from Debian 13's source (tools/build_linux_ffmpeg.sh, run by `make test`)
// publishes them, serves as the engine's FFmpeg and receives and checks what the destinations get.
// The destinations are `ffmpeg -listen 1` receivers of that 7.1: Debian 12's nginx-rtmp drops
// enhanced video tags (its recorder and its players wait for a key frame in the legacy framing,
// which an enhanced tag never has), so it cannot stand in for a platform here.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "e2e/peers.h"
#include "rtmp_engine/engine_control.h"
#include "rtmp_engine/ingest_supervisor.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace vornell {
namespace {

using namespace std::chrono_literals;
using namespace vornell::testing;
using ::testing::HasSubstr;

const std::filesystem::path kFfmpeg71Dir = VORNELL_FFMPEG71_DIR;

std::string ffmpeg71() {
  return (kFfmpeg71Dir / "ffmpeg").string();
}
std::string ffprobe71() {
  return (kFfmpeg71Dir / "ffprobe").string();
}

// A clip of 360p30 test picture with a tone: the video in `codec` with a key frame every 2 s (as
// OBS's default), closed groups (so that every packet of a recording that starts at a key frame
// decodes to a frame), AAC audio; Matroska, which 5.1 can write HEVC and AV1 into.
std::filesystem::path make_codec_clip(const std::filesystem::path& dir, const std::string& codec,
                                      int seconds) {
  auto clip = dir / (codec + std::to_string(seconds) + ".mkv");
  if (std::filesystem::exists(clip)) return clip;
  const std::string video = codec == "hevc"
                                ? "-c:v libx265 -preset ultrafast "
                                  "-x265-params keyint=60:min-keyint=60:open-gop=0:log-level=error"
                                : "-c:v libsvtav1 -preset 12 -g 60";
  run_output(
      "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=640x360:rate=30 "
      "-f lavfi -i sine=frequency=440:sample_rate=48000 -t " +
      std::to_string(seconds) + " " + video + " -b:v 1500k -pix_fmt yuv420p -c:a aac -b:a 128k " +
      clip.string() + " 2>&1");
  return clip;
}

platform::Process publish71(const std::filesystem::path& clip, const std::string& url) {
  return spawn(ffmpeg71(), {"-hide_banner", "-loglevel", "error", "-re", "-i", clip.string(), "-c",
                            "copy", "-f", "flv", url});
}

// A destination: the 7.1 FFmpeg listening for one RTMP publish and keeping every packet it gets,
// the ones before the first key frame included ("-copyinkf": FFmpeg's stream copy would drop
// them and hide a start that is not clean).
class Receiver71 {
 public:
  Receiver71(std::filesystem::path file, uint16_t port) : m_file(std::move(file)), m_port(port) {
    m_process = spawn(ffmpeg71(),
                      {"-hide_banner", "-loglevel", "error", "-y", "-listen", "1", "-i",
                       url() + "/key", "-c", "copy", "-copyinkf", "-f", "flv", m_file.string()});
    wait_for_port(m_port);
  }
  std::string url() const { return "rtmp://127.0.0.1:" + std::to_string(m_port) + "/live"; }
  const std::filesystem::path& file() const { return m_file; }
  bool running() { return m_process->running(); }

 private:
  std::filesystem::path m_file;
  uint16_t m_port;
  std::optional<platform::Process> m_process;
};

// What the 7.1 decoders make of a recording's first video stream.
struct Decoded {
  std::string codec;
  size_t packets = 0;
  size_t frames = 0;
  bool starts_on_key_frame = false;
  std::string errors;  // what the decoder said at level "error"; empty when it decoded cleanly
};
Decoded decode(const std::filesystem::path& file) {
  Decoded d;
  const std::string f = file.string();
  std::istringstream counts(
      run_output(ffprobe71() +
                 " -v error -select_streams v:0 -count_frames -count_packets "
                 "-show_entries stream=codec_name,nb_read_frames,nb_read_packets "
                 "-of csv=p=0 " +
                 f + " 2>/dev/null"));
  std::string packets, frames;
  std::getline(counts, d.codec, ',');
  std::getline(counts, frames, ',');
  std::getline(counts, packets);
  d.frames = frames.empty() ? 0 : std::stoul(frames);
  d.packets = packets.empty() ? 0 : std::stoul(packets);
  const std::string flags = run_output(ffprobe71() +
                                       " -v error -select_streams v:0 -read_intervals %+#1 "
                                       "-show_entries packet=flags -of csv=p=0 " +
                                       f + " 2>/dev/null");
  d.starts_on_key_frame = !flags.empty() && flags[0] == 'K';
  d.errors =
      run_output(ffmpeg71() + " -hide_banner -v error -i " + f + " -map 0:v:0 -f null - 2>&1");
  return d;
}

void expect_decodes_from_its_first_frame(const Decoded& d, const std::string& codec,
                                         size_t at_least) {
  EXPECT_EQ(d.codec, codec);
  EXPECT_GE(d.packets, at_least);
  EXPECT_TRUE(d.starts_on_key_frame);
  EXPECT_EQ(d.frames, d.packets) << "every packet decodes to a frame, the first one too";
  EXPECT_EQ(d.errors, "");
}

// OBS's Enhanced Broadcasting: the first rendition as ordinary enhanced tags, a second one as
// multitrack packets (one track each, track id 1) carrying the same frames. Made from an FLV
// with enhanced video tags.
void add_second_track(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::ifstream in(from, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string out = data.substr(0, 13);  // file header and the first PreviousTagSize
  auto put_tag = [&out](uint8_t type, const std::string& timestamp, const std::string& body) {
    std::string tag;
    tag += static_cast<char>(type);
    for (int shift : {16, 8, 0}) tag += static_cast<char>((body.size() >> shift) & 0xff);
    tag += timestamp;
    tag += std::string(3, '\0');  // stream id
    tag += body;
    out += tag;
    for (int shift : {24, 16, 8, 0}) out += static_cast<char>((tag.size() >> shift) & 0xff);
  };
  for (size_t at = 13; at + 11 <= data.size();) {
    const auto type = static_cast<uint8_t>(data[at] & 0x1f);
    const size_t size = (static_cast<uint8_t>(data[at + 1]) << 16) |
                        (static_cast<uint8_t>(data[at + 2]) << 8) |
                        static_cast<uint8_t>(data[at + 3]);
    const std::string timestamp = data.substr(at + 4, 4);
    const std::string body = data.substr(at + 11, size);
    at += 11 + size + 4;
    put_tag(type, timestamp, body);
    if (type == 9 && body.size() > 5 && (body[0] & 0x80)) {
      // [ExHeader, frame type, packet type Multitrack] [OneTrack, real packet type] FourCC
      // [track id] then the body as it was.
      std::string second;
      second += static_cast<char>(0x80 | (body[0] & 0x70) | 6);
      second += static_cast<char>(body[0] & 0x0f);
      second += body.substr(1, 4);
      second += '\x01';
      second += body.substr(5);
      put_tag(9, timestamp, second);
    }
  }
  std::ofstream(to, std::ios::binary) << out;
}

class CodecEndToEnd : public ::testing::Test {
 protected:
  static inline TempDir* clips = nullptr;
  static void SetUpTestSuite() { clips = new TempDir; }
  static void TearDownTestSuite() {
    delete clips;
    clips = nullptr;
  }

  void SetUp() override {
    if (!std::filesystem::exists(ffmpeg71()) || !std::filesystem::exists(ffprobe71())) {
      GTEST_SKIP() << "no FFmpeg 7.1 in " << kFfmpeg71Dir.string()
                   << ": run tools/build_linux_ffmpeg.sh " << kFfmpeg71Dir.parent_path().string()
                   << " (make test does)";
    }
  }

  TempDir dir;
  SharedState state{EngineState{}, SettingsFile(dir.path() / "settings.json")};
  LogCapture log;
  uint16_t ingest_port = free_port();
  std::unique_ptr<IngestSupervisor> supervisor;

  void start_engine(const std::string& ffmpeg) {
    supervisor = std::make_unique<IngestSupervisor>(kPrimaryInput, ingest_port, state,
                                                    [ffmpeg] { return ffmpeg; });
    supervisor->start();
    wait_for_port(ingest_port);
  }
  void TearDown() override {
    if (supervisor) supervisor->stop();
    if (HasFailure()) {
      for (const auto& line : log.texts()) std::printf("%s\n", line.c_str());
    }
  }
  std::string ingest_url() const {
    return "rtmp://127.0.0.1:" + std::to_string(ingest_port) + "/live/app";
  }
  EngineState snap() { return state.snapshot(); }
  void set_enabled(bool on) {
    state.write([on](EngineState& s) { s.destinations.at(0).enabled = on; });
  }
  size_t count_lines(const std::string& part) {
    auto texts = log.texts();
    return static_cast<size_t>(std::count_if(texts.begin(), texts.end(), [&](const std::string& t) {
      return t.find(part) != std::string::npos;
    }));
  }
};

// At a 10 s delay with a 10 s protective buffer: a DUMP of everything held early on (the
// decoder configuration with it), then, once the stream's start has left the buffer, the
// destination disabled and enabled again. Both recordings decode from their first frame.
TEST_F(CodecEndToEnd, HevcAndAv1DecodeAfterADumpAndARestartedDestination) {
  for (const std::string codec : {"hevc", "av1"}) {
    SCOPED_TRACE(codec);
    log.clear();
    const auto clip = make_codec_clip(clips->path(), codec, 30);
    const uint16_t port = free_port();
    Receiver71 first(dir.path() / (codec + "-1.flv"), port);
    state.write([&](EngineState& s) { s.destinations = {destination("1", first.url(), "key")}; });
    set_delay(state, 10000);
    set_protective_buffer(state, 10);
    start_engine(ffmpeg71());

    auto encoder = publish71(clip, ingest_url());
    ASSERT_TRUE(wait_until([&] { return snap().is_connected; }, 10s));
    const Instant connected = *snap().connected_since;
    std::this_thread::sleep_until(connected + 3s);
    dump(state, 8);  // more than is held: the whole stream so far, its first tags included
    ASSERT_EQ(count_lines("Dump: removed"), 1u);

    // The start of the stream has left the buffer (10 s) well before this, and the pusher has
    // been sending long enough for its FFmpeg to have probed its input and connected.
    std::this_thread::sleep_until(connected + 22s);
    set_enabled(false);
    ASSERT_TRUE(wait_until([&] { return !first.running(); }, 10s)) << "the first session ends";
    Receiver71 second(dir.path() / (codec + "-2.flv"), port);
    set_enabled(true);
    ASSERT_TRUE(wait_until([&] { return count_lines("Destination started: dest-1") == 2; }, 3s));

    encoder.wait();
    ASSERT_TRUE(wait_until([&] { return snap().mode == "disconnected"; }, 20s)) << "tail played";
    ASSERT_TRUE(wait_until([&] { return !second.running(); }, 10s));
    supervisor->stop();
    supervisor.reset();

    // The first session aired the stream from the cut at 3 s to about 12 s; the second from
    // there to the stream's end at 30 s.
    Decoded after_dump = decode(first.file());
    expect_decodes_from_its_first_frame(after_dump, codec, 150);
    Decoded restarted = decode(second.file());
    expect_decodes_from_its_first_frame(restarted, codec, 400);
    std::printf(
        "figure: %s, 10 s delay: %zu frames after a DUMP, %zu after a restart, all decoded\n",
        codec.c_str(), after_dump.frames, restarted.frames);
  }
}

// An FFmpeg older than 6.1 as the engine's: the listener gives up on HEVC, and the line that
// says so names the cause, which FFmpeg's own last lines do not.
TEST_F(CodecEndToEnd, AnOldFfmpegRefusingHevcIsNamedAsTheCause) {
  const std::string system_ffmpeg = "ffmpeg";
  const std::string version = run_output(system_ffmpeg + " -version 2>/dev/null");
  if (version.rfind("ffmpeg version 5.", 0) != 0 && version.rfind("ffmpeg version 4.", 0) != 0) {
    GTEST_SKIP() << "the system's FFmpeg takes enhanced RTMP: " << version.substr(0, 40);
  }
  start_engine(system_ffmpeg);
  auto encoder = publish71(make_codec_clip(clips->path(), "hevc", 24), ingest_url());
  ASSERT_TRUE(wait_until([&] { return count_lines("FFmpeg said: ") == 1; }, 10s));
  encoder.kill();
  for (const auto& line : log.texts()) {
    if (line.find("FFmpeg said: ") == std::string::npos) continue;
    std::printf("figure: %s\n", line.c_str());
    EXPECT_THAT(line, HasSubstr("this FFmpeg cannot read HEVC or AV1"));
    EXPECT_THAT(line, HasSubstr("FFmpeg 6.1 or newer"));
  }
  EXPECT_EQ(count_lines("Invalid FLV stream"), 1u);
}

// What FFmpeg 7.1 does with OBS's multitrack video: its FLV demuxer knows no multitrack packets,
// so the further renditions are streams of an unknown codec that stream copy leaves out, and its
// FLV muxer writes one video stream only ("-map 0" fails outright). The engine passes the first
// rendition on and says so. The listener is a stand-in that plays a prepared file as if it had
// been published (no tool here publishes multitrack RTMP).
TEST_F(CodecEndToEnd, MultitrackVideoKeepsTheFirstRenditionAndSaysSo) {
  const auto clip = make_codec_clip(clips->path(), "hevc", 24);
  const auto single = dir.path() / "single.flv";
  const auto multitrack = dir.path() / "multitrack.flv";
  run_output(ffmpeg71() + " -hide_banner -loglevel error -y -t 4 -i " + clip.string() +
             " -c copy -f flv " + single.string() + " 2>&1");
  add_second_track(single, multitrack);
  int code = 0;
  run_output(ffmpeg71() + " -hide_banner -loglevel error -y -i " + multitrack.string() +
                 " -map 0 -c copy -f flv " + (dir.path() / "all.flv").string() + " 2>&1",
             &code);
  EXPECT_NE(code, 0) << "7.1's FLV muxer took several video streams";

  // The first start plays the file as the listener would pass a publish on; later ones wait, as
  // a listener with no publisher does. Pushers run the real 7.1.
  const auto stand_in = dir.path() / "ffmpeg-stand-in";
  const auto played = dir.path() / "played";
  std::ofstream(stand_in) << "#!/bin/sh\ncase \" $* \" in *\" -listen \"*)\n"
                          << "  if [ -e " << played.string() << " ]; then exec sleep 600; fi\n"
                          << "  touch " << played.string() << "\n"
                          << "  exec " << ffmpeg71()
                          << " -hide_banner -loglevel warning -fflags flush_packets -re -i "
                          << multitrack.string() << " -c copy -f flv pipe:1 ;;\n"
                          << "esac\nexec " << ffmpeg71() << " \"$@\"\n";
  std::filesystem::permissions(stand_in, std::filesystem::perms::owner_all);
  Receiver71 receiver(dir.path() / "received.flv", free_port());
  state.write([&](EngineState& s) { s.destinations = {destination("1", receiver.url(), "key")}; });
  supervisor = std::make_unique<IngestSupervisor>(kPrimaryInput, ingest_port, state,
                                                  [stand_in] { return stand_in.string(); });
  supervisor->start();
  ASSERT_TRUE(wait_until([&] { return snap().is_connected; }, 10s));
  ASSERT_TRUE(wait_until([&] { return !receiver.running(); }, 20s));
  EXPECT_EQ(count_lines("The source sends several video tracks (multitrack, as OBS's Enhanced "
                        "Broadcasting does): the destinations get the first one only."),
            1u);
  EXPECT_EQ(run_output(ffprobe71() + " -v error -show_entries stream=codec_name -of csv=p=0 " +
                       receiver.file().string() + " 2>/dev/null"),
            "hevc\naac\n");
  expect_decodes_from_its_first_frame(decode(receiver.file()), "hevc", 110);
}

}  // namespace
}  // namespace vornell

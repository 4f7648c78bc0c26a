#include "rtmp_engine/ffmpeg_version.h"

#include <array>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/pipe_io.h"
#include "platform/process.h"
#include "platform/thread_name.h"

namespace vornell {
namespace {

// `ffmpeg -version` prints a few kilobytes; more than this is not an FFmpeg.
constexpr size_t kVersionOutputLimit = 64 * 1024;
// Longer than the longest sign the watch looks for ("Video codec (12345678) is not implemented").
constexpr size_t kSignCarry = 64;

bool is_digit(char c) {
  return std::isdigit(static_cast<unsigned char>(c)) != 0;
}

// The number at the start of `text`, and what follows it.
std::optional<int> leading_number(std::string_view& text) {
  size_t digits = 0;
  while (digits < text.size() && digits < 6 && is_digit(text[digits])) ++digits;
  if (digits == 0) return std::nullopt;
  int value = 0;
  for (size_t i = 0; i < digits; ++i) value = value * 10 + (text[i] - '0');
  text.remove_prefix(digits);
  return value;
}

}  // namespace

std::optional<FfmpegVersion> parse_ffmpeg_version(std::string_view output) {
  output = output.substr(0, output.find_first_of("\r\n"));
  constexpr std::string_view kLead = "ffmpeg version ";
  if (output.substr(0, kLead.size()) != kLead) return std::nullopt;
  std::string_view text = output.substr(kLead.size());
  text = text.substr(0, text.find(' '));
  if (text.empty()) return std::nullopt;

  FfmpegVersion version;
  version.text = std::string(text);
  // Development builds: "N-112345-gabc" (FFmpeg's own naming for master), and the dated ones some
  // Windows builds carry ("2024-10-27-git-bdc76f467f-full_build-www.gyan.dev", "git-2023-...").
  if (text.substr(0, 2) == "N-" || text.find("-git-") != std::string_view::npos ||
      text.substr(0, 4) == "git-") {
    version.development = true;
    return version;
  }
  // Release tags of FFmpeg's git carry an "n": "n6.1", "n7.1.1-3-gabc".
  if (text.size() > 1 && text[0] == 'n' && is_digit(text[1])) text.remove_prefix(1);
  auto major = leading_number(text);
  if (!major) return std::nullopt;
  version.major = *major;
  if (!text.empty() && text[0] == '.') {
    text.remove_prefix(1);
    auto minor = leading_number(text);
    if (!minor) return std::nullopt;
    version.minor = *minor;
  }
  return version;
}

bool reads_enhanced_rtmp(const FfmpegVersion& version) {
  if (version.development) return true;
  return version.major > 6 || (version.major == 6 && version.minor >= 1);
}

std::string old_ffmpeg_notice(const FfmpegVersion& version, const std::string& program) {
  if (reads_enhanced_rtmp(version)) return {};
  return "This FFmpeg (" + version.text + ", " + program +
         ") takes H.264 only: HEVC and AV1 from OBS 30 and newer need FFmpeg 6.1 or newer. To "
         "stream them, install a newer FFmpeg (Debian 12 ships 5.1; Debian 13 and FFmpeg's own "
         "static builds have 7.1) and start vornell with VORNELL_FFMPEG set to its path.";
}

Result<std::string> read_ffmpeg_version(const std::string& program,
                                        std::chrono::milliseconds limit) {
  platform::ProcessOptions options;
  options.program = program;
  options.args = {"-version"};
  options.pipe_stdout = true;
  std::string error;
  auto child = platform::Process::spawn(options, &error);
  if (!child) return Error{"start " + program + ": " + error};

  // The read blocks; this thread waits for it no longer than the limit, then kills the child,
  // which ends the read.
  std::string output;
  std::mutex mutex;
  std::condition_variable finished_cv;
  bool finished = false;
  std::thread reader([&, fd = child->stdout_fd()] {
    platform::name_this_thread("ffmpeg-version");
    platform::FdReader in(fd, 4096);
    std::array<uint8_t, 4096> buffer;
    std::string read;
    while (size_t n = in.read_some(buffer)) {
      read.append(reinterpret_cast<const char*>(buffer.data()), n);
      if (read.size() > kVersionOutputLimit) break;
    }
    std::lock_guard lock(mutex);
    output = std::move(read);
    finished = true;
    finished_cv.notify_all();
  });
  bool in_time;
  {
    std::unique_lock lock(mutex);
    in_time = finished_cv.wait_for(lock, limit, [&] { return finished; });
  }
  child->kill();
  reader.join();
  child->wait();
  if (!in_time) {
    return Error{program + " -version gave no answer within " + std::to_string(limit.count()) +
                 " ms"};
  }
  return output;
}

void ListenerStderrWatch::feed(std::string_view bytes) {
  // A sign split between two reads is found whole in the carry plus the new bytes.
  m_carry.append(bytes);
  check(m_carry);
  if (m_carry.size() > kSignCarry) m_carry.erase(0, m_carry.size() - kSignCarry);
}

void ListenerStderrWatch::check(std::string_view said) {
  constexpr std::string_view kSign = "Video codec (";
  for (size_t at = said.find(kSign); at != std::string_view::npos; at = said.find(kSign, at + 1)) {
    std::string_view rest = said.substr(at + kSign.size());
    const size_t close = rest.find(") is not implemented");
    if (close == std::string_view::npos || close == 0 || close > 8) continue;
    std::string_view id = rest.substr(0, close);
    if (id.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos) continue;
    if (id.size() <= 2) {
      // A legacy codec id (0 to 15): the enhanced header's bits read the old way.
      m_enhanced_refused = true;
    } else if (id.size() >= 7) {
      // Four bytes printed in hex without leading zeros: a top byte under 0x20 is no letter of a
      // FourCC, but the multitrack byte (the track layout and the packet type) in its place.
      const unsigned long value = std::stoul(std::string(id), nullptr, 16);
      if ((value >> 24) < 0x20) m_several_tracks = true;
    }
  }
}

std::string ListenerStderrWatch::failure_cause() const {
  if (!m_enhanced_refused) return {};
  return "this FFmpeg cannot read HEVC or AV1 (enhanced RTMP, as OBS 30 and newer send them): "
         "that needs FFmpeg 6.1 or newer, named by VORNELL_FFMPEG, or H.264 in the encoder";
}

}  // namespace vornell

#pragma once
// Which FFmpeg vornell runs, and whether it can carry what OBS sends. OBS 29.1 and newer send HEVC
// and AV1 (and OBS 30.2 several video tracks) in the enhanced RTMP framing, which FFmpeg reads and
// writes from 6.1 on; older ones (Debian 12 ships 5.1) take H.264 and AAC only, and a listener of
// theirs given an enhanced stream gives up on it ("Video codec (0) is not implemented"). The
// program says so once at start, and again in the line that reports such a failure.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vornell {

struct FfmpegVersion {
  int major = 0;
  int minor = 0;
  // A build of FFmpeg's development branch ("N-112345-gabc", or a dated "git" build): it has no
  // release number, and it is newer than every release of its time.
  bool development = false;
  std::string text;  // as FFmpeg prints it: "5.1.8-0+deb12u1", "n6.1", "N-112345-gabc"
};

// The version in what `ffmpeg -version` prints ("ffmpeg version 7.1.5 Copyright ..."); nullopt
// when its first line is not of that form.
std::optional<FfmpegVersion> parse_ffmpeg_version(std::string_view version_output);

// Whether this FFmpeg reads and writes enhanced RTMP (HEVC, AV1, VP9 in FLV): 6.1 and newer.
bool reads_enhanced_rtmp(const FfmpegVersion& version);

// What the streamer is told, once, about an FFmpeg older than 6.1 (`program` is the one that
// runs); empty for a newer one.
std::string old_ffmpeg_notice(const FfmpegVersion& version, const std::string& program);

// Runs `program -version` and returns what it printed. An FFmpeg that has not finished within
// `limit` (a hung one, a stalled network drive) is killed and reported: start-up never waits
// longer than that.
Result<std::string> read_ffmpeg_version(const std::string& program,
                                        std::chrono::milliseconds limit);

// Reads a listener's standard error as it comes, for two things FFmpeg's own words leave unsaid.
// Both show as "Video codec (N) is not implemented", N being what FFmpeg took for a codec id:
// - an FFmpeg before 6.1 given an enhanced RTMP tag reads the flag bit as legacy codec id 0 (or
//   the packet type's 1, 3, ...): it then gives up on the stream, and the line that reports that
//   should say why;
// - FFmpeg 7.1 given a multitrack packet (OBS's Enhanced Broadcasting sends its first rendition
//   as ordinary tags and the others as multitrack packets) reads the track byte and three letters
//   of the FourCC as a FourCC ("1687663": 0x01 'h' 'v' 'c'); it keeps the first rendition and
//   drops the rest, a warning per packet. That is what vornell passes on, on purpose: 7.1's FLV
//   muxer writes one video stream only, so no FFmpeg setting could carry the others.
// Fed on one thread, read on another after that one has ended (or under the caller's lock).
class ListenerStderrWatch {
 public:
  void feed(std::string_view bytes);
  bool enhanced_rtmp_refused() const { return m_enhanced_refused; }
  bool several_video_tracks() const { return m_several_tracks; }

  // The cause to add to the line that reports a listener's failure; empty when FFmpeg's words say
  // enough.
  std::string failure_cause() const;

 private:
  void check(std::string_view said);

  std::string m_carry;  // the end of the previous bytes, where a sign may have begun
  bool m_enhanced_refused = false;
  bool m_several_tracks = false;
};

}  // namespace vornell

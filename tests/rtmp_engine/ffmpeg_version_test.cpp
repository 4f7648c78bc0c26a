/*
 * Checks how the first line FFmpeg prints becomes a major and a minor number or a development
 * build, which of these count as reading enhanced RTMP, and what the notice about an older one
 * says. The second half gives ListenerStderrWatch error output and checks the two signs it looks
 * for: an FFmpeg that refuses enhanced RTMP, and packets with several video tracks. All of it
 * works on fixed text; no program is started.
 */
#include "rtmp_engine/ffmpeg_version.h"

#include <gtest/gtest.h>

#include <string>

namespace vornell {
namespace {

TEST(FfmpegVersion, WhatEachBuildPrintsAndWhetherItTakesEnhancedRtmp) {
  struct Case {
    const char* first_line;
    int major, minor;
    bool development;
    bool enhanced;
  };
  // The line is drawn at 6.1: 6.0 is too old, n6.1 is not. 10.0 shows that numbers are compared,
  // not text, and a missing minor, as in '7', reads as 0. Development builds carry a commit count
  // or a date instead of a version; they give 0.0 with the development flag and are taken as new
  // enough, so 2024 must not be read as a major version.
  const Case cases[] = {
      {"ffmpeg version 5.1.8-0+deb12u1 Copyright (c) 2000-2025 the FFmpeg developers", 5, 1, false,
       false},
      {"ffmpeg version 4.4.2-0ubuntu0.22.04.1 Copyright (c) 2000-2021", 4, 4, false, false},
      {"ffmpeg version 6.0 Copyright (c) 2000-2023 the FFmpeg developers", 6, 0, false, false},
      {"ffmpeg version n6.1 Copyright (c) 2000-2023 the FFmpeg developers", 6, 1, false, true},
      {"ffmpeg version 7.1.5 Copyright (c) 2000-2025 the FFmpeg developers", 7, 1, false, true},
      {"ffmpeg version 7.1-full_build-www.gyan.dev Copyright (c) 2000-2024", 7, 1, false, true},
      {"ffmpeg version 10.0 Copyright", 10, 0, false, true},
      {"ffmpeg version 7 Copyright", 7, 0, false, true},
      {"ffmpeg version N-112345-gabc1234 Copyright (c) 2000-2024", 0, 0, true, true},
      {"ffmpeg version 2024-10-27-git-bdc76f467f-full_build-www.gyan.dev Copyright", 0, 0, true,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first_line);
    // More text follows, as in a real print, and must not disturb the parsing.
    auto v = parse_ffmpeg_version(std::string(c.first_line) + "\nbuilt with gcc 12\n");
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->major, c.major);
    EXPECT_EQ(v->minor, c.minor);
    EXPECT_EQ(v->development, c.development);
    EXPECT_EQ(reads_enhanced_rtmp(*v), c.enhanced);
    // The notice is empty exactly when the build reads enhanced RTMP, so a caller can test the
    // text itself.
    EXPECT_EQ(old_ffmpeg_notice(*v, "/usr/bin/ffmpeg").empty(), c.enhanced);
  }
  // A number is required after the optional 'n', and a dot must be followed by a minor. The
  // version has to be on the first line: the last entry has a good one on its second line and is
  // still refused.
  for (const char* garbage :
       {"", "\n", "ffmpeg version ", "ffmpeg version abc Copyright", "ffmpeg version n Copyright",
        "ffmpeg version 6. Copyright", "avconv version 12.3", "bash: ffmpeg: command not found",
        "usage: ffmpeg\nffmpeg version 7.1"}) {
    EXPECT_FALSE(parse_ffmpeg_version(garbage).has_value()) << garbage;
  }
}

TEST(FfmpegVersion, TheNoticeNamesTheFfmpegAndTheWayOut) {
  auto old = parse_ffmpeg_version("ffmpeg version 5.1.8-0+deb12u1 Copyright");
  ASSERT_TRUE(old.has_value());
  // The notice quotes the version with its packaging suffix, so the parsed result has to keep the
  // text and not just the numbers 5 and 1.
  const std::string notice = old_ffmpeg_notice(*old, "/usr/bin/ffmpeg");
  for (const char* part : {"5.1.8-0+deb12u1", "/usr/bin/ffmpeg", "HEVC and AV1", "6.1 or newer",
                           "H.264", "VORNELL_FFMPEG"}) {
    EXPECT_NE(notice.find(part), std::string::npos) << part << " in " << notice;
  }
}

// What FFmpeg 5.1 printed when an enhanced HEVC stream reached it, and what 7.1 prints for OBS's
// multitrack packets (both taken from real runs).
constexpr const char* kOldFfmpegOnHevc =
    "[flv @ 0x563fbfdc89c0] Video codec (0) is not implemented. Update your FFmpeg version to the "
    "newest one from Git. If the problem still occurs, it means that your file has a feature which "
    "has not been implemented.\n"
    "[flv @ 0x563fbfdc89c0] Changing the codec id midstream is not implemented. Update your FFmpeg "
    "version to the newest one from Git.\n"
    "[flv @ 0x563fbfdd9e40] dimensions not set\n"
    "Could not write header for output file #0 (incorrect codec parameters ?): Invalid argument\n";
constexpr const char* kMultitrackOn71 =
    "[flv @ 0x562702d129c0] Video codec (1687663) is not implemented. Update your FFmpeg version "
    "to the newest one from Git.\n";

TEST(ListenerStderrWatch, TellsAnOldFfmpegRefusingEnhancedRtmpFromMultitrackPackets) {
  struct Case {
    std::string said;
    bool refused, several;
  };
  // The number in brackets decides: 0 and 1 count as a refusal, the multitrack values as several
  // tracks, and an unknown codec as neither. The sentence around it has to match too, so a server
  // error that mentions 'Video codec (0)' and a complaint about an audio codec set nothing.
  const Case cases[] = {
      {kOldFfmpegOnHevc, true, false},
      {"[flv @ 0x1] Video codec (1) is not implemented. Update your FFmpeg\n", true, false},
      {kMultitrackOn71, false, true},
      {"[flv @ 0x1] Video codec (10687663) is not implemented.\n", false, true},  // ManyTracks
      // A FourCC this FFmpeg does not know ('vvc1'): four letters, no track byte.
      {"[flv @ 0x1] Video codec (76766331) is not implemented.\n", false, false},
      {"[rtmp @ 0x1] Server error: Video codec (0) missing\n", false, false},
      {"[aac @ 0x1] Audio codec (9) is not implemented.\n", false, false},
      {"Input/output error\n", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.said);
    // Whole, and cut at every byte: FFmpeg's writes reach the reader in pieces of any size.
    for (size_t cut = 0; cut <= c.said.size(); ++cut) {
      // A new watch for each cut, because a sign once seen stays. The first and last cuts pass one
      // empty piece and the whole text.
      ListenerStderrWatch watch;
      watch.feed(std::string_view(c.said).substr(0, cut));
      watch.feed(std::string_view(c.said).substr(cut));
      ASSERT_EQ(watch.enhanced_rtmp_refused(), c.refused) << cut;
      ASSERT_EQ(watch.several_video_tracks(), c.several) << cut;
      // The cause goes with a refusal alone; several tracks by themselves give none.
      ASSERT_EQ(watch.failure_cause().empty(), !c.refused) << cut;
    }
  }
  // The sign stays seen however much follows it.
  ListenerStderrWatch watch;
  watch.feed(kOldFfmpegOnHevc);
  // Progress lines arrive for as long as FFmpeg runs, so the sign must not depend on the old text
  // still being held.
  for (int i = 0; i < 100; ++i) watch.feed("frame= 1 fps=0.0 q=-1.0 size=N/A\r");
  EXPECT_TRUE(watch.enhanced_rtmp_refused());
  EXPECT_NE(watch.failure_cause().find("FFmpeg 6.1 or newer"), std::string::npos);
}

}  // namespace
}  // namespace vornell

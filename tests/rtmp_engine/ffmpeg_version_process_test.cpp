// read_ffmpeg_version against real children: stand-in programs written as shell scripts.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>

#include "base/clock.h"
#include "rtmp_engine/ffmpeg_version.h"
#include "support/temp_dir.h"

namespace vornell {
namespace {

using namespace std::chrono_literals;

// Writes an executable shell script that plays the part of ffmpeg and returns its path. The
// ofstream is a temporary, closed at the end of its statement; Linux refuses to run a file that is
// still open for writing.
std::string script(const testing::TempDir& dir, const std::string& name, const std::string& body) {
  const auto path = dir.path() / name;
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), 0755);
  return path.string();
}

TEST(ReadFfmpegVersion, AnswersMissingAndHungPrograms) {
  testing::TempDir dir;
  auto printed = read_ffmpeg_version(
      script(dir, "ffmpeg-5.1", "echo 'ffmpeg version 5.1.8-0+deb12u1 Copyright'; echo more"), 2s);
  ASSERT_TRUE(printed.ok()) << printed.error();
  // The whole output comes back, not just the version line.
  EXPECT_EQ(*printed, "ffmpeg version 5.1.8-0+deb12u1 Copyright\nmore\n");

  auto missing = read_ffmpeg_version((dir.path() / "no-ffmpeg").string(), 2s);
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("No such file"), std::string::npos) << missing.error();

  // One that never answers is killed at the limit: start-up goes on.
  const auto hung = script(dir, "ffmpeg-hung", "echo 'ffmpeg version 7.1'; exec sleep 60");
  const Instant start = Clock::now();
  // The script has printed a version but has not ended, and that counts as no answer. Its exec
  // turns the shell itself into sleep, so killing that one process leaves no sleeper behind
  // holding the output open.
  auto timed_out = read_ffmpeg_version(hung, 300ms);
  const auto took = Clock::now() - start;
  ASSERT_FALSE(timed_out.ok());
  EXPECT_EQ(timed_out.error(), hung + " -version gave no answer within 300 ms");
  EXPECT_GE(took, 300ms);
  // Far below the 60 s of sleep, which shows that the child was not waited for to its natural end.
  EXPECT_LT(took, 2s);
}

}  // namespace
}  // namespace vornell

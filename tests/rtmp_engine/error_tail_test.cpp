/*
 * Feeds pieces of FFmpeg's output to an ErrorTail and checks which lines it keeps, how it shortens
 * them and that the keys given to its constructor come out as ****. Pieces may end anywhere, so a
 * line, or a key inside it, can be spread over several feed calls. last_line and recent also show
 * a line that has not ended yet, which is why hiding has to work before the rest of a key has
 * arrived.
 */
#include "rtmp_engine/error_tail.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vornell {
namespace {

using ::testing::ElementsAre;

TEST(ErrorTail, KeepsTheLastLinesWithTheKeyBlottedOut) {
  ErrorTail tail({"live_SECRET", ""});
  // A carriage return ends a line just as a newline does; FFmpeg redraws its progress that way.
  tail.feed("frame=  1 fps=0.0\rframe=  2 fps=0.0\r");
  tail.feed("[rtmp @ 0x1] Server error: Authentication failed for live_SEC");
  EXPECT_EQ(tail.last_line(), "[rtmp @ 0x1] Server error: Authentication failed for ****")
      << "an unfinished line counts, and the part of the key it has so far is hidden";
  // The second newline makes an empty line, which is not kept.
  tail.feed("RET\nrtmp://a/app/live_SECRET: I/O error\n\n");
  EXPECT_THAT(tail.lines(), ElementsAre("frame=  1 fps=0.0", "frame=  2 fps=0.0",
                                        "[rtmp @ 0x1] Server error: Authentication failed for ****",
                                        "rtmp://a/app/****: I/O error"));
  EXPECT_EQ(tail.last_line(), "rtmp://a/app/****: I/O error");
  tail.feed(
      "[tls @ 0x556d3dcd7700] Peer certificate failed verification\n[rtmps @ 0x1] Cannot open "
      "connection tls://h:1\nrtmps://h:1/app/live_SECRET: Input/output error");
  // recent joins the lines with a bar and drops the pointer after each component name, so '[tls @
  // 0x556d3dcd7700]' becomes '[tls]'.
  EXPECT_EQ(tail.recent(3),
            "[tls] Peer certificate failed verification | [rtmps] Cannot open connection "
            "tls://h:1 | rtmps://h:1/app/****: Input/output error");
}

TEST(ErrorTail, BoundedInLinesAndLength) {
  ErrorTail tail({"KEY"});
  for (int i = 0; i < 100; ++i) tail.feed("warning " + std::to_string(i) + "\n");
  EXPECT_EQ(tail.lines().size(), ErrorTail::kLines);
  // Of warnings 0 to 99 the last eight stay, 92 to 99.
  EXPECT_EQ(tail.lines().front(), "warning 92");
  // The key starts two bytes before the limit, so a plain cut would leave 'KE' on show.
  tail.feed(std::string(ErrorTail::kLineBytes - 2, 'x') + "KEY" + std::string(5000, 'y') + "\n");
  EXPECT_EQ(tail.last_line().size(), ErrorTail::kLineBytes);
  EXPECT_EQ(tail.last_line().find("KEY"), std::string::npos) << "a key at the cut is still hidden";
  EXPECT_EQ(ErrorTail().last_line(), "");
}

TEST(ErrorTail, NoFragmentOfALongKeySurvivesTheCut) {
  // Kick and TikTok keys run to well over a hundred characters; FFmpeg prints the whole address.
  std::string key(180, 'k');
  // The alphabet over and over: 'abcd' marks a surviving start of the key and occurs nowhere else
  // in the line.
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<char>('a' + i % 26);
  // The limit falls 150, 10 and 1 bytes into the 180-byte key.
  for (size_t start : {ErrorTail::kLineBytes - 150, ErrorTail::kLineBytes - 10,
                       ErrorTail::kLineBytes - 1}) {
    SCOPED_TRACE(start);
    ErrorTail tail({key});
    const std::string line = std::string(start, 'x') + key + ": Input/output error";
    tail.feed(line);
    for (const std::string& shown : {tail.last_line(), tail.recent(1)}) {
      EXPECT_EQ(shown.find(key.substr(0, 4)), std::string::npos) << shown;
      EXPECT_LE(shown.size(), ErrorTail::kLineBytes);
    }
    // The finished line is checked as well, since it is stored at this point and no longer
    // pending.
    tail.feed("\n");
    EXPECT_EQ(tail.last_line().find(key.substr(0, 4)), std::string::npos) << tail.last_line();
    // Hiding the key must not cost any of the text before it.
    EXPECT_EQ(tail.last_line().substr(0, start), std::string(start, 'x'));
  }
}

}  // namespace
}  // namespace vornell

// The engine's pusher on the Windows process and pipe backends, with this test program standing in
// for FFmpeg: FLV goes through the "no wait" stdin pipe, the end of input ends the child cleanly,
// and its last words come back through the stderr pipe with the stream key blotted out.

// MinGW's g++ 12 sees an out-of-bounds memmove in the vector inserts of flv_builders.h once they
// are inlined here (false positives of its -Warray-bounds and -Wstringop-overread at -O2; the
// Linux g++ 12 is quiet).
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overread"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/paths.h"
#include "rtmp_engine/destination_pusher.h"
#include "support/flv_builders.h"

namespace vornell {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(WindowsPusher, TagsReachTheChildAndTheEndOfInputEndsItCleanly) {
  StreamDestination destination;
  destination.id = "d1";
  destination.name = "Test";
  destination.url = "rtmp://127.0.0.1:1935/live";
  destination.key = "sk_secret_123";
  std::string error;
  auto pusher =
      DestinationPusher::start(platform::executable_path()->string(), destination, &error);
  ASSERT_TRUE(pusher) << error;

  const std::vector<uint8_t> header = {'F', 'L', 'V', 1, 5, 0, 0, 0, 9, 0, 0, 0, 0};
  size_t expected = header.size();
  ASSERT_TRUE(pusher->write_header(header, Clock::now()));
  // Enough tags that the pipe fills at least once on the way.
  const std::vector<uint8_t> payload(64 * 1024, 0x42);
  for (uint32_t ts = 0; ts < 64; ++ts) {
    auto tag = testing::make_tag(ts * 33, Clock::now(), 9, payload);
    expected += tag.size();
    ASSERT_TRUE(pusher->write(tag, Clock::now())) << pusher->write_error();
  }
  auto until = std::chrono::steady_clock::now() + 10s;
  while (!pusher->drain(Clock::now()) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_FALSE(pusher->has_backlog()) << "the child took every byte";
  EXPECT_TRUE(pusher->alive());

  pusher->close_input();
  while (!pusher->exited() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(pusher->exited()) << "the end of its input ends the child";
  const std::string words = pusher->last_error_line();
  // Every tag arrived whole: the payloads and headers, plus the framing's 4-byte tag sizes.
  const std::string prefix = "fake pusher: ";
  auto at = words.find(prefix);
  ASSERT_NE(at, std::string::npos) << words;
  const size_t received = std::stoul(words.substr(at + prefix.size()));
  EXPECT_GE(received, expected);
  EXPECT_LE(received, expected + 4 * 65);
  EXPECT_THAT(words, HasSubstr(" bytes for rtmp://127.0.0.1:1935/live/"));
  EXPECT_THAT(words, Not(HasSubstr("sk_secret_123")));
}

}  // namespace
}  // namespace vornell

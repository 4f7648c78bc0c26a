/*
 * Drives a TagOutput against an in-memory writer that can take part of a write, block or fail on
 * demand. Tags are either written, which tries to send at once, or queued until the next flush;
 * what the writer does not take stays in the backlog for a later flush. Time is passed in with
 * each call, so the stall limit is tested without waiting. Once an output has closed, its error
 * text says why and later calls fail without reaching the writer.
 */
#include "rtmp_engine/tag_output.h"

#include <gtest/gtest.h>

#include "support/flv_builders.h"

namespace vornell {
namespace {

using namespace vornell::testing;
using namespace std::chrono_literals;
using Kind = WriteResult::Kind;

const std::array<uint8_t, 9> kHeader = {'F', 'L', 'V', 1, 5, 0, 0, 0, 9};

TEST(TagOutput, WritesAWellFormedStreamWhateverTheWriteSizes) {
  // One byte at a time cuts the stream at every position, seven cuts it at uneven ones, and 4096
  // is far more than one of these tags needs.
  for (size_t accept : {size_t{1}, size_t{7}, size_t{4096}}) {
    MemoryWriter writer;
    writer.accept = accept;
    TagOutput out(writer);
    Instant t0{};
    ASSERT_TRUE(out.write_raw(kHeader, t0));
    for (uint32_t ts : {1000u, 1040u, 9000u}) {
      ASSERT_TRUE(out.write(make_tag(ts, {}, 9, std::vector<uint8_t>(50, 1)), t0));
    }
    while (out.backlog_bytes() > 0) ASSERT_TRUE(out.flush(t0));  // partial writes continue
    ASSERT_EQ(std::vector<uint8_t>(writer.bytes.begin(), writer.bytes.begin() + 9),
              std::vector<uint8_t>(kHeader.begin(), kHeader.end()));
    auto tags = parse_written(writer.bytes, 9);
    ASSERT_EQ(tags.size(), 3u) << "accept " << accept;
    // Timestamps are rebased and gaps are closed: 1000 becomes 0, the step of 40 ms to 1040 is
    // kept, and the jump of 7960 ms to 9000 shrinks to 16 ms, which gives 56.
    EXPECT_EQ(tags[0].ts, 0u);
    EXPECT_EQ(tags[1].ts, 40u);
    EXPECT_EQ(tags[2].ts, 56u);
  }
}

TEST(TagOutput, QueuedTagsWaitForTheFlushAndLeaveInOneWrite) {
  MemoryWriter writer;
  TagOutput out(writer);
  for (uint32_t ts : {0u, 20u, 40u}) ASSERT_TRUE(out.queue(make_tag(ts), {}));
  EXPECT_EQ(writer.calls, 0);
  ASSERT_TRUE(out.flush({}));
  EXPECT_EQ(writer.calls, 1) << "one gathered write for the tags of a tick";
  auto tags = parse_written(writer.bytes, 0);
  ASSERT_EQ(tags.size(), 3u);
  EXPECT_EQ(tags[2].ts, 40u);
}

TEST(TagOutput, FailedWriteClosesAndNothingMoreIsWritten) {
  MemoryWriter writer;
  TagOutput out(writer);
  ASSERT_TRUE(out.write(make_tag(0), {}));
  writer.script = {Kind::failed};
  EXPECT_FALSE(out.write(make_tag(40), {}));
  EXPECT_FALSE(out.alive());
  EXPECT_EQ(out.error(), "Broken pipe");
  // Taken after the failure, so the comparison below covers both the later write and the later
  // flush.
  int calls = writer.calls;
  EXPECT_FALSE(out.write(make_tag(80), {}));
  EXPECT_FALSE(out.flush({}));
  EXPECT_EQ(writer.calls, calls) << "a closed output writes nothing";
}

TEST(TagOutput, ShortTagClosesWithoutWriting) {
  MemoryWriter writer;
  TagOutput out(writer);
  // An FLV tag header alone takes 11 bytes, so five bytes cannot be a tag.
  EXPECT_FALSE(out.write(FlvTag::copy_of(std::vector<uint8_t>(5, 0)), {}));
  EXPECT_TRUE(writer.bytes.empty());
}

TEST(TagOutput, ABlockedPipeQueuesAndIsClosedOnlyAfterTheStallLimit) {
  MemoryWriter writer;
  TagOutput out(writer, TagOutputLimits{10s, 1 << 20});
  Instant t0{};
  writer.script = {Kind::would_block, Kind::would_block, Kind::would_block};
  ASSERT_TRUE(out.write(make_tag(0), t0));
  EXPECT_GT(out.backlog_bytes(), 0u);
  writer.script = {Kind::would_block};
  // Nine seconds without progress is still inside the limit of ten. The script is used up by this
  // call, so the next flush gets through and empties the backlog.
  EXPECT_TRUE(out.flush(t0 + 9s));
  // Progress restarts the stall clock.
  EXPECT_TRUE(out.flush(t0 + 9500ms));
  EXPECT_EQ(out.backlog_bytes(), 0u);
  writer.script = {Kind::would_block, Kind::would_block};
  ASSERT_TRUE(out.write(make_tag(40), t0 + 20s));
  EXPECT_TRUE(out.flush(t0 + 29s)) << "not yet stalled";
  writer.script = {Kind::would_block};
  // The tag written at 20 s has now waited ten seconds. Reaching the limit is enough to close the
  // output, where nine seconds at 29 s were not.
  EXPECT_FALSE(out.flush(t0 + 30s));
  EXPECT_EQ(out.error(), "stopped reading");
}

TEST(TagOutput, PrimingBurstIsAllowedButLaterGrowthIsBounded) {
  MemoryWriter writer;
  writer.accept = 0;  // takes nothing: every call would block
  TagOutput out(writer, TagOutputLimits{1h, 1000});
  std::vector<uint8_t> payload(500, 7);
  // A hundred payloads of 500 bytes make at least 50,000 bytes, far beyond the limit of 1000, and
  // are still accepted because priming has not ended.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(out.write(make_tag(i * 40, {}, 9, payload), {}));
  out.end_priming();
  size_t primed = out.backlog_bytes();
  EXPECT_GT(primed, 50'000u);
  // The limit now counts from the primed backlog. One more tag adds a little over 500 bytes and
  // fits into the 1000 allowed; the second brings the growth above 1000 and closes the output.
  ASSERT_TRUE(out.write(make_tag(4000, {}, 9, payload), {}));
  EXPECT_FALSE(out.write(make_tag(4040, {}, 9, payload), {})) << "over primed + headroom";
  EXPECT_EQ(out.error(), "backlog over its limit");
}

}  // namespace
}  // namespace vornell

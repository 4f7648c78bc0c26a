/*
 * Exercises the carving of tag buffers out of shared blocks through what a caller can see: the
 * addresses handed out, the bytes stored there and the count of spare blocks. Each buffer is
 * stamped with one byte value when it is made and checked for that value later, so an overlap or a
 * block reused too early shows up as a wrong byte. A block's life hangs on the shared pointers
 * into it, which is why the tests copy, clear and reset them in a set order.
 */
#include "rtmp_engine/tag_memory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "rtmp_engine/delay_buffer.h"
#include "rtmp_engine/flv.h"
#include "support/flv_builders.h"

namespace vornell {
namespace {

constexpr size_t kTagBytes = 100 * 1000;  // a key frame; ten fill a block

// The range is half open: the address just past the block already counts as outside.
bool in_block(const uint8_t* p, const uint8_t* block) {
  return p >= block && p < block + TagMemory::kBlockBytes;
}

std::shared_ptr<uint8_t[]> filled(TagMemory& memory, size_t size, uint8_t value) {
  auto tag = memory.allocate(size);
  std::memset(tag.get(), value, size);
  return tag;
}

bool holds(const std::shared_ptr<uint8_t[]>& tag, size_t size, uint8_t value) {
  for (size_t i = 0; i < size; ++i) {
    if (tag[i] != value) return false;
  }
  return true;
}

TEST(TagMemory, TagsShareBlocksWithoutOverlapAndLargeOnesStandAlone) {
  TagMemory memory;
  std::vector<std::shared_ptr<uint8_t[]>> tags;
  // Sizes run from 100,000 to 100,029 bytes and the values from 0 to 29, so a tag that runs into
  // its neighbour leaves a value that the neighbour's check does not expect.
  for (size_t i = 0; i < 30; ++i) tags.push_back(filled(memory, kTagBytes + i, uint8_t(i)));
  // One byte over the largest carved size, the smallest request that must get memory of its own.
  auto large = filled(memory, TagMemory::kLargestCarved + 1, 0xEE);

  const uint8_t* first_block = tags[0].get();
  // The tenth tag is 100,009 bytes long, so this address lies nine bytes before its end: nearly
  // the whole tag is in the block, not just its start.
  EXPECT_TRUE(in_block(tags[9].get() + kTagBytes, first_block)) << "ten fit in one block";
  EXPECT_FALSE(in_block(large.get(), first_block));
  for (size_t i = 0; i < tags.size(); ++i) {
    EXPECT_TRUE(holds(tags[i], kTagBytes + i, uint8_t(i))) << "tag " << i << " was overwritten";
  }
  EXPECT_TRUE(holds(large, TagMemory::kLargestCarved + 1, 0xEE));
}

TEST(TagMemory, AnEmptiedBlockIsFilledAgainButNotWhileOneTagInItLives) {
  TagMemory memory;
  std::vector<std::shared_ptr<uint8_t[]>> first;
  for (int i = 0; i < 10; ++i) first.push_back(filled(memory, kTagBytes, 1));
  const uint8_t* first_block = first[0].get();
  // This copy keeps the sixth tag alive when the vector is cleared; the other nine in its block
  // are released.
  auto kept = first[5];
  first.clear();

  // The next blocks come from elsewhere while `kept` holds the first one.
  std::vector<std::shared_ptr<uint8_t[]>> second;
  for (int i = 0; i < 25; ++i) second.push_back(filled(memory, kTagBytes, 2));
  for (const auto& tag : second) EXPECT_FALSE(in_block(tag.get(), first_block));
  EXPECT_TRUE(holds(kept, kTagBytes, 1));

  // Released, it is among the spares filled again before any memory is taken anew.
  kept.reset();
  // This empties further blocks, so the first one is not the only spare. The loop below does not
  // depend on which spare is taken first, and it holds on to its tags so that it moves on from
  // block to block.
  second.clear();
  std::vector<std::shared_ptr<uint8_t[]>> third;
  bool reused = false;
  for (int i = 0; i < 30 && !reused; ++i) {
    third.push_back(filled(memory, kTagBytes, 3));
    reused = in_block(third.back().get(), first_block);
  }
  EXPECT_TRUE(reused);
}

// After a stream, nothing is kept for the next one: neither the spares, nor the blocks that the
// delayed tail empties later. The next stream keeps spares again.
TEST(TagMemory, AfterTheStreamItsBlocksGoBackToTheSystem) {
  TagMemory memory;
  std::vector<std::shared_ptr<uint8_t[]>> stream;
  for (int i = 0; i < 40; ++i) stream.push_back(filled(memory, kTagBytes, 1));  // four blocks
  // Shares the last 20 of the 40 tags. Clearing the stream then releases tags 0 to 19, the first
  // two blocks at ten tags each, while the other two blocks stay in use.
  std::vector<std::shared_ptr<uint8_t[]>> tail(stream.begin() + 20, stream.end());
  stream.clear();
  EXPECT_GE(memory.spare_blocks(), 1u) << "the played part's blocks are kept while it streams";

  memory.release_idle();
  EXPECT_EQ(memory.spare_blocks(), 0u);
  EXPECT_TRUE(holds(tail.back(), kTagBytes, 1)) << "the tail still airs";
  tail.clear();
  EXPECT_EQ(memory.spare_blocks(), 0u) << "the tail's blocks are not kept either";

  std::vector<std::shared_ptr<uint8_t[]>> next;
  // Nothing but allocating happens after release_idle, so allocation alone must switch the keeping
  // of spares back on.
  for (int i = 0; i < 40; ++i) next.push_back(filled(memory, kTagBytes, 2));
  next.clear();
  EXPECT_GE(memory.spare_blocks(), 1u) << "a new stream keeps spares again";
}

TEST(TagMemory, TagsOutliveTheMemoryTheyCameFrom) {
  std::shared_ptr<uint8_t[]> tag;
  {
    TagMemory memory;
    tag = filled(memory, 1000, 0x42);
  }
  EXPECT_TRUE(holds(tag, 1000, 0x42));  // the sanitizer build would see a use after free
}

TEST(TagMemory, ConfigurationRememberedByTheBufferDoesNotHoldTheIngestsBlock) {
  TagMemory memory;
  auto bytes = testing::tag_bytes(9, 0, {0x17, 0x00, 1, 2, 3});
  std::vector<uint8_t> stream(4, 0);  // PreviousTagSize
  stream.insert(stream.end(), bytes.begin(), bytes.end());
  testing::MemoryReader reader(stream);
  auto tag = read_flv_tag(reader, &memory);
  ASSERT_TRUE(tag);

  DelayBuffer buffer;
  buffer.tags.push_back(*tag);
  buffer.read_idx = 1;
  buffer.drop_front(1);
  auto kept = buffer.configs_before.tags();
  ASSERT_EQ(kept.size(), 1u);
  const FlvTag* stored = &kept[0];
  // The ingest's tag is still alive here, so a different address can only mean a copy. Sharing the
  // bytes would pin a whole block for a few bytes of configuration.
  EXPECT_NE(stored->bytes().data(), tag->bytes().data());
  EXPECT_TRUE(
      std::equal(bytes.begin(), bytes.end(), stored->bytes().begin(), stored->bytes().end()));
}

}  // namespace
}  // namespace vornell

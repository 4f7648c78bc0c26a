#include "rtmp_engine/flv.h"

#include <gtest/gtest.h>

#include "rtmp_engine/tag_memory.h"
#include "support/flv_builders.h"

namespace vornell {
namespace {

using namespace vornell::testing;

std::vector<uint8_t> stream_of(const std::vector<std::vector<uint8_t>>& tags) {
  std::vector<uint8_t> s = {'F', 'L', 'V', 0x01, 0x05, 0, 0, 0, 9};
  uint32_t prev = 0;
  for (const auto& t : tags) {
    append_u32(s, prev + 7);  // a wrong PreviousTagSize is never checked
    s.insert(s.end(), t.begin(), t.end());
    prev = static_cast<uint32_t>(t.size());
  }
  return s;
}

TEST(FlvReader, FileHeaderNeedsOnlyTheSignature) {
  MemoryReader ok({'F', 'L', 'V', 0x07, 0xFF, 1, 2, 3, 4});
  auto header = read_flv_file_header(ok);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->bytes[4], 0xFF);

  MemoryReader wrong({'F', 'L', 'X', 1, 5, 0, 0, 0, 9});
  EXPECT_FALSE(read_flv_file_header(wrong));
  MemoryReader short_stream({'F', 'L', 'V', 1, 5});
  EXPECT_FALSE(read_flv_file_header(short_stream));
}

TEST(FlvReader, ReadsTagsAcrossEveryReadSplit) {
  auto a = tag_bytes(8, 0, {0xAF, 0x00, 0x12, 0x10});
  auto b = tag_bytes(9, 40, {});  // DataSize 0 is valid
  auto c = tag_bytes(18, 0x01000028, std::vector<uint8_t>(300, 0x5A));
  TagMemory memory;
  for (TagMemory* from : {static_cast<TagMemory*>(nullptr), &memory}) {
    for (size_t chunk : {size_t{1}, size_t{3}, size_t{16}, SIZE_MAX}) {
      MemoryReader reader(stream_of({a, b, c}), chunk);
      ASSERT_TRUE(read_flv_file_header(reader));
      std::vector<FlvTag> tags;
      while (auto t = read_flv_tag(reader, from)) tags.push_back(*t);
      ASSERT_EQ(tags.size(), 3u) << "chunk " << chunk << (from ? ", tag memory" : ", heap");
      EXPECT_TRUE(std::equal(a.begin(), a.end(), tags[0].bytes().begin(), tags[0].bytes().end()));
      EXPECT_EQ(tags[1].size(), 11u);
      EXPECT_EQ(tags[2].timestamp(), 0x01000028u);
      EXPECT_EQ(tags[2].data_size(), 300u);
    }
  }
}

TEST(FlvReader, PartialTagEndsTheStream) {
  auto full = stream_of({tag_bytes(9, 0, {1, 2, 3, 4, 5})});
  // Cut inside the PreviousTagSize, the header and the payload.
  for (size_t cut : {size_t{11}, size_t{18}, full.size() - 1}) {
    std::vector<uint8_t> bytes(full.begin(), full.begin() + static_cast<ptrdiff_t>(cut));
    MemoryReader reader(bytes);
    ASSERT_TRUE(read_flv_file_header(reader));
    EXPECT_FALSE(read_flv_tag(reader)) << "cut at " << cut;
  }
}

TEST(SequenceHeaders, ClassifiesOnlyAvcAndAacConfigTags) {
  struct Case {
    uint8_t type;
    std::vector<uint8_t> payload;
    SequenceHeaderKind kind;
  };
  const Case cases[] = {
      {8, {0xAF, 0x00, 0x12}, SequenceHeaderKind::aac_audio},
      {8, {0xAF, 0x01, 0x12}, SequenceHeaderKind::none},
      {8, {0x2F, 0x00}, SequenceHeaderKind::none},  // MP3
      {9, {0x17, 0x00, 0, 0, 0}, SequenceHeaderKind::avc_video},
      {9, {0x27, 0x00}, SequenceHeaderKind::avc_video},
      {9, {0x17, 0x01}, SequenceHeaderKind::none},
      {9, {0x1C, 0x00}, SequenceHeaderKind::none},  // HEVC flows through as an ordinary tag
      {9, {0x17}, SequenceHeaderKind::none},        // one byte is never a header
      {18, {0xAF, 0x00}, SequenceHeaderKind::none},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_sequence_header(make_tag(0, {}, c.type, c.payload)), c.kind)
        << int(c.type) << " " << int(c.payload[0]);
  }

  SequenceHeaders headers;
  EXPECT_FALSE(headers.snapshot().video_hdr);
  headers.capture(make_tag(0, {}, 9, {0x17, 0x00, 1}));
  headers.capture(make_tag(0, {}, 9, {0x17, 0x01, 1}));
  headers.capture(make_tag(5, {}, 9, {0x17, 0x00, 2}));
  auto snap = headers.snapshot();
  ASSERT_TRUE(snap.video_hdr);
  EXPECT_EQ(snap.video_hdr->payload()[2], 2) << "a later header replaces the earlier";
  EXPECT_FALSE(snap.audio_hdr);
}

TEST(TimestampRebaser, FirstTagAtZeroThenInputSpacingWithJumpsBridged) {
  struct Case {
    const char* name;
    std::vector<uint32_t> in;
    std::vector<uint32_t> out;
  };
  const Case cases[] = {
      {"spacing kept", {1000, 1040, 1080}, {0, 40, 80}},
      {"forward jump", {1000, 1040, 9000, 9040}, {0, 40, 56, 96}},
      {"backward step", {5000, 4000}, {0, 16}},
      {"exactly 5000 is no jump", {1000, 6000}, {0, 5000}},
      {"extended byte", {1u << 24, (1u << 24) + 40}, {0, 40}},
      {"equal timestamps", {300, 300, 340}, {0, 0, 40}},
      {"wrap of the 32-bit clock", {0xFFFFFFF0u, 0x10}, {0, 16}},
  };
  for (const auto& c : cases) {
    TimestampRebaser r;
    std::vector<uint32_t> out;
    for (uint32_t ts : c.in) out.push_back(r.rebase(ts));
    EXPECT_EQ(out, c.out) << c.name;
  }
}

TEST(FlvTagFramer, RewritesTimestampInAPrivateCopyAndChainsTagSizes) {
  FlvTag first = make_tag((1u << 24) + 500, {}, 9, {0x17, 0x01, 1, 2});
  FlvTag second = make_tag((1u << 24) + 540, {}, 8, {0xAF, 0x01});
  FlvTagFramer framer;
  FramedTag a = framer.frame(first);
  FramedTag b = framer.frame(second);
  // PreviousTagSize 0, then the size of the first tag.
  EXPECT_EQ((std::array<uint8_t, 4>{a.head[0], a.head[1], a.head[2], a.head[3]}),
            (std::array<uint8_t, 4>{0, 0, 0, 0}));
  EXPECT_EQ(b.head[3], first.size());
  // Timestamp bytes 4..7 of the tag header: 0, then 40 with the extended byte cleared.
  EXPECT_EQ(a.head[4 + 6], 0);
  EXPECT_EQ(b.head[4 + 6], 40);
  EXPECT_EQ(b.head[4 + 7], 0);
  // The shared tag is untouched.
  EXPECT_EQ(second.timestamp(), (1u << 24) + 540);
  EXPECT_EQ(a.tag.bytes().data(), first.bytes().data()) << "payload shared, not copied";
}

}  // namespace
}  // namespace vornell

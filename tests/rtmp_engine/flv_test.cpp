/*
 * Follows FLV data from raw bytes to framed output. Streams built in memory are read back into
 * tags, tag_info sorts each tag by what its header says, and CodecConfigs picks out the
 * configuration tags that are still in force. TimestampRebaser turns input timestamps into a clock
 * that starts at zero, and FlvTagFramer uses such times for the headers it writes. The byte
 * layouts come from shared builders, so most tests state just the fields that matter to them.
 */
#include "rtmp_engine/flv.h"

#include <gtest/gtest.h>

#include "rtmp_engine/tag_memory.h"
#include "support/flv_builders.h"

namespace vornell {
namespace {

using namespace vornell::testing;

// Builds a stream: the 9-byte file header, then each tag with its 4-byte PreviousTagSize in front.
// Nothing follows the last tag, so a reader meets the end of the data where the next
// PreviousTagSize would begin.
std::vector<uint8_t> stream_of(const std::vector<std::vector<uint8_t>>& tags) {
  // Signature, version 1, flags for audio and video, and the header's own size of 9.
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
  // Version, flags and header size are all unusual here and still accepted.
  MemoryReader ok({'F', 'L', 'V', 0x07, 0xFF, 1, 2, 3, 4});
  auto header = read_flv_file_header(ok);
  ASSERT_TRUE(header);
  // The odd flags byte comes back as it was read, not corrected.
  EXPECT_EQ(header->bytes[4], 0xFF);

  MemoryReader wrong({'F', 'L', 'X', 1, 5, 0, 0, 0, 9});
  EXPECT_FALSE(read_flv_file_header(wrong));
  MemoryReader short_stream({'F', 'L', 'V', 1, 5});
  EXPECT_FALSE(read_flv_file_header(short_stream));
}

TEST(FlvReader, ReadsTagsAcrossEveryReadSplit) {
  auto a = tag_bytes(8, 0, {0xAF, 0x00, 0x12, 0x10});
  auto b = tag_bytes(9, 40, {});  // DataSize 0 is valid
  // The timestamp needs the extended byte: 0x01 goes there and 0x000028 into the three lower ones.
  // The 300 bytes of payload need more than one byte of DataSize.
  auto c = tag_bytes(18, 0x01000028, std::vector<uint8_t>(300, 0x5A));
  TagMemory memory;
  // The same tags are read once with plain heap storage, which is what a null pointer selects, and
  // once out of a TagMemory.
  for (TagMemory* from : {static_cast<TagMemory*>(nullptr), &memory}) {
    // The most bytes a single read may return. With 1 every field is split, with 3 the fields are
    // cut at shifting places, and with SIZE_MAX a read gets all it asks for.
    for (size_t chunk : {size_t{1}, size_t{3}, size_t{16}, SIZE_MAX}) {
      MemoryReader reader(stream_of({a, b, c}), chunk);
      ASSERT_TRUE(read_flv_file_header(reader));
      std::vector<FlvTag> tags;
      while (auto t = read_flv_tag(reader, from)) tags.push_back(*t);
      ASSERT_EQ(tags.size(), 3u) << "chunk " << chunk << (from ? ", tag memory" : ", heap");
      EXPECT_TRUE(std::equal(a.begin(), a.end(), tags[0].bytes().begin(), tags[0].bytes().end()));
      // A tag without payload is its 11-byte header and nothing else.
      EXPECT_EQ(tags[1].size(), 11u);
      EXPECT_EQ(tags[2].timestamp(), 0x01000028u);
      EXPECT_EQ(tags[2].data_size(), 300u);
    }
  }
}

TEST(FlvReader, PartialTagEndsTheStream) {
  // 29 bytes: file header 9, PreviousTagSize 4, tag header 11, payload 5. A cut at 11 leaves two
  // bytes of the PreviousTagSize, a cut at 18 five bytes of the tag header, and the last one
  // misses a single payload byte.
  auto full = stream_of({tag_bytes(9, 0, {1, 2, 3, 4, 5})});
  // Cut inside the PreviousTagSize, the header and the payload.
  for (size_t cut : {size_t{11}, size_t{18}, full.size() - 1}) {
    std::vector<uint8_t> bytes(full.begin(), full.begin() + static_cast<ptrdiff_t>(cut));
    MemoryReader reader(bytes);
    ASSERT_TRUE(read_flv_file_header(reader));
    EXPECT_FALSE(read_flv_tag(reader)) << "cut at " << cut;
  }
}

// ---- what a media tag is: one table for every kind of header ----

struct InfoCase {
  const char* name;
  uint8_t type;
  std::vector<uint8_t> payload;
  MediaKind kind;
  PacketRole role;
  bool key = false;
  const char* fourcc = nullptr;  // enhanced only
  // A tag that carries no track number belongs to track 0.
  std::vector<int> tracks = {};  // checked for frames, configuration and end
};

const MediaKind V = MediaKind::video, A = MediaKind::audio;
const PacketRole Opaque = PacketRole::opaque, Frames = PacketRole::frames,
                 Config = PacketRole::config, Side = PacketRole::side_config, End = PacketRole::end;

// The table behind both FlvTagInfo tests: tag type (8 audio, 9 video, 18 script), payload, then
// what tag_info must report. In a legacy video tag the first byte holds the frame type and the
// codec, so 0x17 is a key frame in AVC and 0x27 an inter frame. With the top bit set it is an
// enhanced header: 0x91 is frame type 1 with packet type 1, and a FourCC follows. Whatever cannot
// be read in full, or is reserved, has to come out as opaque.
std::vector<InfoCase> info_cases() {
  // Too long for the one-byte size of ModEx data, so the row that uses it goes through the
  // two-byte form.
  std::vector<uint8_t> big(300, 0x11);
  return {
      // Legacy.
      {"AAC header", 8, {0xAF, 0x00, 0x12}, A, Config, false, nullptr, {0}},
      {"AAC frame", 8, {0xAF, 0x01, 0x21}, A, Frames, false, nullptr, {0}},
      {"AAC without its packet type", 8, {0xAF}, A, Opaque},
      {"MP3", 8, {0x2F, 0x00}, A, Frames, false, nullptr, {0}},
      {"silence", 8, {}, A, Opaque},
      {"AVC header", 9, {0x17, 0x00, 0, 0, 0, 1}, V, Config, false, nullptr, {0}},
      {"AVC key frame", 9, {0x17, 0x01, 0, 0, 0, 0xAA}, V, Frames, true, nullptr, {0}},
      {"AVC inter frame", 9, {0x27, 0x01, 0, 0, 0, 0xAA}, V, Frames, false, nullptr, {0}},
      {"AVC end of sequence", 9, {0x17, 0x02, 0, 0, 0}, V, Opaque},
      {"AVC without its packet type", 9, {0x17}, V, Opaque},
      {"VP6 key frame", 9, {0x14, 0x00, 0xAA}, V, Frames, true, nullptr, {0}},
      {"legacy command frame", 9, {0x57, 0x00}, V, Opaque},
      {"codec id 12", 9, {0x1C, 0x00, 0, 0, 0}, V, Opaque},
      {"empty video", 9, {}, V, Opaque},
      {"script data", 18, {0x02, 0x00, 0x0A}, MediaKind::other, Opaque},
      // Enhanced video, one track.
      {"HEVC SequenceStart", 9, ex_video(1, 0, "hvc1", {1, 2}), V, Config, false, "hvc1", {0}},
      {"HEVC key frame", 9, ex_video(1, 1, "hvc1", {0, 0, 0, 0xAA}), V, Frames, true, "hvc1", {0}},
      {"HEVC key frame, CodedFramesX", 9, ex_video(1, 3, "hvc1"), V, Frames, true, "hvc1", {0}},
      {"HEVC inter frame", 9, ex_video(2, 3, "hvc1"), V, Frames, false, "hvc1", {0}},
      {"HEVC Metadata (HDR colour)", 9, ex_video(1, 4, "hvc1"), V, Side, false, "hvc1", {0}},
      {"HEVC SequenceEnd", 9, ex_video(1, 2, "hvc1", {}), V, End, false, "hvc1", {0}},
      {"AV1 SequenceStart", 9, ex_video(1, 0, "av01", {0x81}), V, Config, false, "av01", {0}},
      {"AV1 MPEG2TSSequenceStart", 9, ex_video(1, 5, "av01"), V, Config, false, "av01", {0}},
      {"AV1 key frame", 9, ex_video(1, 1, "av01"), V, Frames, true, "av01", {0}},
      {"VP9 SequenceStart", 9, ex_video(1, 0, "vp09", {1}), V, Config, false, "vp09", {0}},
      {"VP9 key frame", 9, ex_video(1, 1, "vp09"), V, Frames, true, "vp09", {0}},
      {"VP9 inter frame", 9, ex_video(2, 1, "vp09"), V, Frames, false, "vp09", {0}},
      {"AVC by FourCC key frame", 9, ex_video(1, 1, "avc1"), V, Frames, true, "avc1", {0}},
      {"command frame", 9, {0xD1, 0x00}, V, Opaque},
      {"command frame's Metadata counts", 9, ex_video(5, 4, "hvc1"), V, Side, false, "hvc1", {0}},
      {"reserved packet type", 9, ex_video(1, 8, "hvc1"), V, Opaque},
      {"FourCC cut short", 9, {0x91, 'h', 'v'}, V, Opaque},
      // ModEx, read through to the real packet type.
      {"ModEx key frame", 9, with_mod_ex(ex_video(1, 1, "hvc1"), {0, 1, 2}), V, Frames, true,
       "hvc1", {0}},
      {"ModEx of 300 bytes", 9, with_mod_ex(ex_video(1, 0, "av01"), big), V, Config, false, "av01",
       {0}},
      {"ModEx twice", 9, with_mod_ex(with_mod_ex(ex_video(2, 1, "vp09"), {1}), {2}), V, Frames,
       false, "vp09", {0}},
      {"ModEx cut short", 9, {0x97, 0x05, 1, 2}, V, Opaque},
      // Multitrack.
      {"one track, SequenceStart of track 1", 9, multitrack(0x96, 0, 0, "hvc1", {{1, {1, 2}}}), V,
       Config, false, "hvc1", {1}},
      {"many tracks, key frames", 9,
       multitrack(0x96, 1, 1, "hvc1", {{0, {0, 0, 0, 1}}, {2, {0, 0, 0, 2, 3}}}), V, Frames, true,
       "hvc1", {0, 2}},
      {"many tracks, many codecs", 9,
       multitrack(0x96, 2, 0, nullptr, {{2, {1}, "av01"}, {3, {}, "hvc1"}}), V, Config, false,
       "av01", {2, 3}},
      {"a track's size past the tag", 9,
       [] {
         // The track still declares two bytes, but one is left.
         auto p = multitrack(0x96, 1, 1, "hvc1", {{0, {1, 2}}});
         p.pop_back();
         return p;
       }(),
       V, Opaque},
      {"Multitrack inside Multitrack", 9, multitrack(0x96, 0, 6, "hvc1", {{0}}), V, Opaque},
      {"reserved AvMultitrackType", 9, multitrack(0x96, 3, 0, "hvc1", {{0}}), V, Opaque},
      {"ModEx before Multitrack", 9,
       with_mod_ex(multitrack(0x96, 0, 1, "hvc1", {{4}}), {9}), V, Frames, true, "hvc1", {4}},
      // Enhanced audio.
      {"Opus SequenceStart", 8, ex_audio(0, "Opus", {'O', 'p'}), A, Config, false, "Opus", {0}},
      {"Opus frame", 8, ex_audio(1, "Opus"), A, Frames, false, "Opus", {0}},
      {"Opus MultichannelConfig", 8, ex_audio(4, "Opus", {1, 2, 0, 0, 0, 3}), A, Side, false,
       "Opus", {0}},
      {"Opus SequenceEnd", 8, ex_audio(2, "Opus", {}), A, End, false, "Opus", {0}},
      {"AAC by FourCC SequenceStart", 8, ex_audio(0, "mp4a", {0x12, 0x10}), A, Config, false,
       "mp4a", {0}},
      {"audio multitrack", 8, multitrack(0x95, 1, 0, "Opus", {{0}, {1}}), A, Config, false,
       "Opus", {0, 1}},
      {"audio ModEx", 8, with_mod_ex(ex_audio(1, "Opus"), {0, 0, 7}), A, Frames, false, "Opus",
       {0}},
      {"audio reserved packet type", 8, ex_audio(3, "Opus"), A, Opaque},
  };
}

TEST(FlvTagInfo, ReadsEveryKindOfHeader) {
  for (const InfoCase& c : info_cases()) {
    SCOPED_TRACE(c.name);
    const FlvTagInfo info = tag_info(make_tag(0, {}, c.type, c.payload));
    EXPECT_EQ(info.kind, c.kind);
    EXPECT_EQ(info.role, c.role);
    EXPECT_EQ(info.key_frame, c.key);
    // The separate key frame test has to agree with tag_info on each row.
    EXPECT_EQ(is_video_key_frame(make_tag(0, {}, c.type, c.payload)), c.key);
    if (c.fourcc) {
      // The first letter goes into the top byte: 'hvc1' is 0x68766331.
      EXPECT_EQ(info.fourcc, (uint32_t{uint8_t(c.fourcc[0])} << 24) |
                                 (uint32_t{uint8_t(c.fourcc[1])} << 16) |
                                 (uint32_t{uint8_t(c.fourcc[2])} << 8) | uint8_t(c.fourcc[3]));
    }
    // An opaque tag has no tracks worth comparing. For the others the sets must be equal, so {0,
    // 2} fails if track 1 is reported as well.
    if (c.role != Opaque) {
      TrackSet tracks;
      for (int t : c.tracks) tracks.set(static_cast<size_t>(t));
      EXPECT_EQ(info.tracks, tracks);
    }
  }
}

// A header cut anywhere reads as the whole tag would or as opaque: never as something else, and
// never past its end (the sanitizer runs see any read beyond).
TEST(FlvTagInfo, ACutHeaderIsTheWholeOrOpaque) {
  for (const InfoCase& c : info_cases()) {
    const FlvTagInfo whole = tag_info(make_tag(0, {}, c.type, c.payload));
    // Every shorter length, from an empty payload to one byte short.
    for (size_t n = 0; n < c.payload.size(); ++n) {
      std::vector<uint8_t> cut(c.payload.begin(), c.payload.begin() + static_cast<ptrdiff_t>(n));
      const FlvTagInfo info = tag_info(make_tag(0, {}, c.type, cut));
      // Giving up is a fair answer to a cut header. A lone 0x17, for example, looks like an AVC
      // key frame, but without the packet type it might as well be the codec header.
      if (info.role == Opaque) continue;
      EXPECT_EQ(info.role, whole.role) << c.name << " cut to " << n;
      EXPECT_EQ(info.key_frame, whole.key_frame) << c.name << " cut to " << n;
    }
  }
}

// Applies tags to one CodecConfigs step by step; each expectation builds on what the steps before
// have left, so their order matters.
TEST(CodecConfigs, KeepsTheNewestConfigurationPerKindAndTrack) {
  CodecConfigs headers;
  EXPECT_TRUE(headers.tags().empty());
  auto tag = [](uint32_t ts, uint8_t type, std::vector<uint8_t> payload) {
    return make_tag(ts, {}, type, std::move(payload));
  };
  const FlvTag avc = tag(0, 9, {0x17, 0x00, 1});
  const FlvTag aac = tag(0, 8, {0xAF, 0x00, 1});
  const FlvTag hevc = tag(5, 9, ex_video(1, 0, "hvc1", {2}));
  const FlvTag hdr = tag(5, 9, ex_video(1, 4, "hvc1", {3}));
  const FlvTag opus = tag(6, 8, ex_audio(0, "Opus", {4}));
  // One packet that configures two tracks at once. The two tags after it deal with one of these
  // tracks each: a newer configuration for track 2, the end of track 1.
  const FlvTag tracks_1_2 = tag(7, 9, multitrack(0x96, 1, 0, "av01", {{1, {5}}, {2, {6}}}));
  const FlvTag track_2 = tag(8, 9, multitrack(0x96, 0, 0, "av01", {{2, {7}}}));
  const FlvTag end_track_1 = tag(9, 9, multitrack(0x96, 0, 2, "av01", {{1, {}}}));
  const FlvTag opus_end = tag(9, 8, ex_audio(2, "Opus", {}));

  using Kept = std::vector<std::vector<uint8_t>>;
  // Copies the kept tags as bytes, so the comparisons cover their content and also their order.
  auto kept = [&] {
    Kept out;
    for (const FlvTag& t : headers.tags()) out.emplace_back(t.bytes().begin(), t.bytes().end());
    return out;
  };
  auto bytes = [](const FlvTag& t) { return std::vector<uint8_t>(t.bytes().begin(), t.bytes().end()); };

  // The two headers, then a key frame and an audio frame that must leave no trace.
  for (const FlvTag& t : {avc, aac, tag(1, 9, {0x17, 0x01, 9}), tag(1, 8, {0xAF, 0x01, 9})}) {
    headers.apply(t);
  }
  EXPECT_EQ(kept(), (Kept{bytes(avc), bytes(aac)})) << "frames are no configuration";

  // An HEVC SequenceStart on track 0 replaces the AVC header; its HDR Metadata is kept beside it;
  // Opus replaces AAC.
  for (const FlvTag& t : {hevc, hdr, opus}) headers.apply(t);
  EXPECT_EQ(kept(), (Kept{bytes(hevc), bytes(hdr), bytes(opus)}));

  // A packet for tracks 1 and 2 is kept once, until both have newer ones or ended.
  headers.apply(tracks_1_2);
  EXPECT_EQ(kept(), (Kept{bytes(hevc), bytes(hdr), bytes(opus), bytes(tracks_1_2)}));
  // Track 2 now has its own newer tag, but the shared packet is still the sole configuration of
  // track 1 and cannot go yet.
  headers.apply(track_2);
  EXPECT_EQ(kept(), (Kept{bytes(hevc), bytes(hdr), bytes(opus), bytes(tracks_1_2),
                                 bytes(track_2)}))
      << "still track 1's, and then track 2's newer one";
  // With track 1 ended no track needs the shared packet any more, so it goes. The end of Opus
  // removes the last audio configuration.
  headers.apply(end_track_1);
  headers.apply(opus_end);
  EXPECT_EQ(kept(), (Kept{bytes(hevc), bytes(hdr), bytes(track_2)}));
  EXPECT_TRUE(headers.has(MediaKind::video));
  EXPECT_FALSE(headers.has(MediaKind::audio));

  // Ends track 0, which drops the HEVC header and its Metadata together; track 2 is not affected.
  headers.apply(tag(10, 9, ex_video(1, 2, "hvc1", {})));
  EXPECT_EQ(kept(), (Kept{bytes(track_2)})) << "the end forgets the Metadata too";
}

TEST(TimestampRebaser, FirstTagAtZeroThenInputSpacingWithJumpsBridged) {
  struct Case {
    const char* name;
    std::vector<uint32_t> in;
    std::vector<uint32_t> out;
  };
  // A step back, or forward by more than 5000 ms, is a jump: the tag is put 16 ms after the last
  // output, and the input's spacing holds again from there. So 1040 to 9000 gives 40 + 16 = 56,
  // and 9040 gives 96. The wrap is bridged in the same way as a step back: the output is 16,
  // although the two inputs lie 32 ms apart on the wrapped clock.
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
    // A rebaser carries its offset from tag to tag, so each case needs its own.
    TimestampRebaser r;
    std::vector<uint32_t> out;
    for (uint32_t ts : c.in) out.push_back(r.rebase(ts));
    EXPECT_EQ(out, c.out) << c.name;
  }
}

// With B-frames a picture written earlier may be shown later: a P-frame at 33 shown at 133, then a
// B-frame at 66 shown at 66. After a jump back the next key frame (shown 33 after its timestamp)
// starts 16 ms after 133, not after 66, or it would be shown before the P-frame.
TEST(TimestampRebaser, AJumpStartsAfterTheLastPictureShown) {
  TimestampRebaser r;
  std::vector<uint32_t> out;
  // Pairs of input timestamp and how much later the picture is shown.
  for (auto [ts, shown_after] : {std::pair{1000u, 66}, {1033u, 100}, {1066u, 0}, {500u, 33},
                                 {533u, 100}}) {
    out.push_back(r.rebase(ts, shown_after));
  }
  // The first three keep their spacing from 1000. The latest showing so far is 33 + 100 = 133, so
  // the jump back to 500 lands on 133 + 16 = 149, and 533 follows 33 ms later at 182.
  EXPECT_EQ(out, (std::vector<uint32_t>{0, 33, 66, 149, 182}));
}

TEST(TagInfo, CompositionTimeOfAvcAndHevcPictures) {
  struct Case {
    const char* name;
    FlvTag tag;
    int32_t composition_ms;
  };
  // The offset is a signed 24-bit number, high byte first: 0x000064 is 100 and 0xFFFFDF is -33. It
  // is read for AVC pictures and for HEVC CodedFrames. The other rows have similar bytes in the
  // same place, but there they are not an offset, so the answer is 0, as it is when the field is
  // cut short.
  const Case cases[] = {
      {"AVC picture", make_tag(0, {}, 9, {0x27, 0x01, 0x00, 0x00, 0x64, 0xAA}), 100},
      {"AVC picture shown earlier", make_tag(0, {}, 9, {0x27, 0x01, 0xFF, 0xFF, 0xDF, 0xAA}), -33},
      {"AVC picture cut short", make_tag(0, {}, 9, {0x27, 0x01, 0x00}), 0},
      {"AVC header", make_tag(0, {}, 9, {0x17, 0x00, 0x00, 0x00, 0x64}), 0},
      {"HEVC CodedFrames", make_tag(0, {}, 9, ex_video(2, 1, "hvc1", {0x00, 0x00, 0x42, 0xAA})), 66},
      {"HEVC CodedFramesX", make_tag(0, {}, 9, ex_video(2, 3, "hvc1", {0x00, 0x00, 0x42, 0xAA})), 0},
      {"AV1 has none", make_tag(0, {}, 9, ex_video(2, 1, "av01", {0x00, 0x00, 0x42, 0xAA})), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(tag_info(c.tag).composition_ms, c.composition_ms) << c.name;
}

// A framed tag comes in two parts: head, with the PreviousTagSize and a rewritten copy of the
// 11-byte tag header, and tag, which still refers to the original bytes. Other holders of the same
// tag therefore see no change.
TEST(FlvTagFramer, RewritesTimestampInAPrivateCopyAndChainsTagSizes) {
  // Both timestamps lie above 24 bits, so their extended byte is 1 and the output has to clear it.
  FlvTag first = make_tag((1u << 24) + 500, {}, 9, {0x17, 0x01, 1, 2});
  FlvTag second = make_tag((1u << 24) + 540, {}, 8, {0xAF, 0x01});
  FlvTagFramer framer;
  // The order of the calls counts: the framer takes the first tag as time zero and remembers its
  // size for the next one.
  FramedTag a = framer.frame(first);
  FramedTag b = framer.frame(second);
  // PreviousTagSize 0, then the size of the first tag.
  EXPECT_EQ((std::array<uint8_t, 4>{a.head[0], a.head[1], a.head[2], a.head[3]}),
            (std::array<uint8_t, 4>{0, 0, 0, 0}));
  // 11 bytes of header and 4 of payload make 15, which fits into the last byte of the big-endian
  // field.
  EXPECT_EQ(b.head[3], first.size());
  // Timestamp bytes 4..7 of the tag header: 0, then 40 with the extended byte cleared.
  EXPECT_EQ(a.head[4 + 6], 0);
  // The offset 4 skips the PreviousTagSize. Byte 6 is the lowest of the timestamp, byte 7 the
  // extended one.
  EXPECT_EQ(b.head[4 + 6], 40);
  EXPECT_EQ(b.head[4 + 7], 0);
  // The shared tag is untouched.
  EXPECT_EQ(second.timestamp(), (1u << 24) + 540);
  // Equal addresses, not just equal content, prove that nothing was copied.
  EXPECT_EQ(a.tag.bytes().data(), first.bytes().data()) << "payload shared, not copied";
}

}  // namespace
}  // namespace vornell

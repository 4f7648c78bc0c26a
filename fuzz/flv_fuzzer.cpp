// The ingest side of the FLV stream: the file header and tags read from a pipe that hands the bytes
// over in pieces of any size, then what the engine does with every tag (sequence headers, framing
// with re-based timestamps for a destination).
//
// Input: byte 0 holds in its low 3 bits how many piece sizes follow (0..7); those bytes are the
// sizes the reader hands out in turn (0: everything asked for). The rest is the FLV stream.
//
// Checked: every tag read is exactly the bytes at its place in the stream, however the stream was
// cut; reading stops exactly where a tag is incomplete; the reader is never asked for 0 bytes (0
// means "ended"); reading a tag's media header stays inside the tag and agrees with a plain model of
// the legacy AVC and AAC headers; configuration is never a key frame, and the newest one read is the
// last one kept; each framed tag's header agrees with a plain model of the format.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "fuzz_check.h"
#include "rtmp_engine/flv.h"

namespace {

using namespace vornell;

class PieceReader : public ByteReader {
 public:
  PieceReader(std::span<const uint8_t> stream, std::span<const uint8_t> pieces)
      : m_stream(stream), m_pieces(pieces) {}

  size_t read_some(std::span<uint8_t> buffer) override {
    FUZZ_CHECK(!buffer.empty());
    size_t n = std::min(buffer.size(), m_stream.size() - m_pos);
    if (!m_pieces.empty()) {
      size_t piece = m_pieces[m_next++ % m_pieces.size()];
      if (piece != 0) n = std::min(n, piece);
    }
    std::memcpy(buffer.data(), m_stream.data() + m_pos, n);
    m_pos += n;
    return n;
  }

 private:
  std::span<const uint8_t> m_stream;
  std::span<const uint8_t> m_pieces;
  size_t m_pos = 0;
  size_t m_next = 0;
};

uint32_t be24(const uint8_t* p) {
  return (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
}

// The legacy AVC and AAC sequence headers (the enhanced ones have a model of their own in the unit
// tests' table).
bool model_legacy_header(std::span<const uint8_t> tag) {
  if (tag.size() < 13) return false;
  if (tag[0] == 8 && (tag[11] >> 4) == 10 && tag[12] == 0) return true;
  if (tag[0] == 9 && (tag[11] & 0x8F) == 7 && ((tag[11] >> 4) & 7) != 5 && tag[12] == 0) {
    return true;
  }
  return false;
}
bool legacy(std::span<const uint8_t> tag) {
  if (tag.size() < 12) return true;
  return tag[0] == 8 ? (tag[11] >> 4) != 9 : (tag[11] & 0x80) == 0;
}

bool same_bytes(const std::optional<FlvTag>& kept, std::span<const uint8_t> expected) {
  if (!kept) return false;
  auto bytes = kept->bytes();
  return bytes.size() == expected.size() &&
         std::equal(bytes.begin(), bytes.end(), expected.begin());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t piece_count = std::min<size_t>(data[0] & 7, size - 1);
  std::span<const uint8_t> pieces(data + 1, piece_count);
  std::span<const uint8_t> stream(data + 1 + piece_count, size - 1 - piece_count);

  PieceReader reader(stream, pieces);
  auto header = read_flv_file_header(reader);
  bool model_header = stream.size() >= kFlvFileHeaderSize && stream[0] == 'F' && stream[1] == 'L' &&
                      stream[2] == 'V';
  FUZZ_CHECK(header.has_value() == model_header);
  if (!header) return 0;
  FUZZ_CHECK(std::memcmp(header->bytes.data(), stream.data(), kFlvFileHeaderSize) == 0);

  CodecConfigs headers;
  FlvTagFramer framer;
  uint32_t prev_size = 0;
  std::optional<uint32_t> prev_in_ts;
  uint32_t prev_out_ts = 0;
  int64_t last_shown = 0;  // the latest presentation time written

  size_t pos = kFlvFileHeaderSize;
  while (true) {
    auto tag = read_flv_tag(reader);
    // Where the model says the next tag is, if it is complete.
    size_t head = pos + kFlvPreviousTagSizeSize;
    bool complete = head + kFlvTagHeaderSize <= stream.size() &&
                    head + kFlvTagHeaderSize + be24(stream.data() + head + 1) <= stream.size();
    FUZZ_CHECK(tag.has_value() == complete);
    if (!tag) break;
    auto expected = stream.subspan(head, kFlvTagHeaderSize + be24(stream.data() + head + 1));
    FUZZ_CHECK(same_bytes(tag, expected));
    FUZZ_CHECK(tag->size() == kFlvTagHeaderSize + tag->data_size());
    FUZZ_CHECK(tag->payload().size() == tag->data_size());
    pos = head + expected.size();

    const FlvTagInfo info = tag_info(*tag);
    if (legacy(expected)) {
      FUZZ_CHECK((info.role == PacketRole::config) == model_legacy_header(expected));
    }
    FUZZ_CHECK(!info.key_frame || (info.kind == MediaKind::video && info.role == PacketRole::frames));
    FUZZ_CHECK(!info.is_codec_config() || info.tracks.any());
    headers.apply(*tag, info);
    if (info.role == PacketRole::config || info.role == PacketRole::side_config) {
      auto kept = headers.tags();
      FUZZ_CHECK(!kept.empty() && same_bytes(kept.back(), expected));
    }

    // Framing: PreviousTagSize of the tag before, type and size and stream id unchanged, the
    // timestamp re-based: 0 first, then the input spacing, or across a jump 16 ms after the latest
    // picture written is shown.
    FramedTag framed = framer.frame(*tag);
    const auto& h = framed.head;
    FUZZ_CHECK(((uint32_t{h[0]} << 24) | (uint32_t{h[1]} << 16) | (uint32_t{h[2]} << 8) | h[3]) ==
               prev_size);
    FUZZ_CHECK(std::memcmp(h.data() + 4, expected.data(), 4) == 0);
    FUZZ_CHECK(std::memcmp(h.data() + 4 + 8, expected.data() + 8, 3) == 0);
    FUZZ_CHECK(framed.wire_size() == kFlvPreviousTagSizeSize + expected.size());
    uint32_t in_ts = (uint32_t{expected[7]} << 24) | be24(expected.data() + 4);
    FUZZ_CHECK(tag->timestamp() == in_ts);
    uint32_t out_ts = (uint32_t{h[4 + 7]} << 24) | be24(h.data() + 4 + 4);
    uint32_t model_out = 0;
    if (prev_in_ts) {
      bool spaced = in_ts >= *prev_in_ts && in_ts - *prev_in_ts <= 5000;
      model_out = spaced ? prev_out_ts + (in_ts - *prev_in_ts)
                         : static_cast<uint32_t>(std::max<int64_t>(last_shown, prev_out_ts) + 16);
    }
    FUZZ_CHECK(out_ts == model_out);
    last_shown = std::max<int64_t>(last_shown, int64_t{out_ts} + std::max(info.composition_ms, 0));
    prev_in_ts = in_ts;
    prev_out_ts = out_ts;
    prev_size = static_cast<uint32_t>(expected.size());
  }
  return 0;
}

#include "rtmp_engine/flv.h"

#include <cstring>

#include "rtmp_engine/tag_memory.h"

namespace vornell {

FlvTag FlvTag::copy_of(std::span<const uint8_t> bytes, Instant arrival) {
  auto data = std::make_shared_for_overwrite<uint8_t[]>(bytes.size());
  std::memcpy(data.get(), bytes.data(), bytes.size());
  FlvTag tag;
  tag.m_data = std::move(data);
  tag.m_size = static_cast<uint32_t>(bytes.size());
  tag.m_arrival = arrival;
  return tag;
}

uint32_t FlvTag::data_size() const {
  return (uint32_t{m_data[1]} << 16) | (uint32_t{m_data[2]} << 8) | m_data[3];
}

uint32_t FlvTag::timestamp() const {
  return (uint32_t{m_data[7]} << 24) | (uint32_t{m_data[4]} << 16) | (uint32_t{m_data[5]} << 8) |
         m_data[6];
}

std::optional<FlvFileHeader> read_flv_file_header(ByteReader& reader) {
  FlvFileHeader header;
  if (!read_exact(reader, header.bytes)) return std::nullopt;
  if (header.bytes[0] != 'F' || header.bytes[1] != 'L' || header.bytes[2] != 'V')
    return std::nullopt;
  return header;
}

std::optional<FlvTag> read_flv_tag(ByteReader& reader, TagMemory* memory) {
  // PreviousTagSize and the tag header in one read; the former is never checked.
  std::array<uint8_t, kFlvPreviousTagSizeSize + kFlvTagHeaderSize> head;
  if (!read_exact(reader, head)) return std::nullopt;
  const uint8_t* header = head.data() + kFlvPreviousTagSizeSize;
  size_t data_size = (size_t{header[1]} << 16) | (size_t{header[2]} << 8) | header[3];

  // One allocation per tag (a slice of a block, from tag memory); the payload is read straight
  // into it.
  size_t size = kFlvTagHeaderSize + data_size;
  auto data = memory ? memory->allocate(size) : std::make_shared_for_overwrite<uint8_t[]>(size);
  std::memcpy(data.get(), header, kFlvTagHeaderSize);
  if (!read_exact(reader, {data.get() + kFlvTagHeaderSize, data_size})) return std::nullopt;

  FlvTag tag;
  tag.m_data = std::move(data);
  tag.m_size = static_cast<uint32_t>(size);
  return tag;
}

SequenceHeaderKind classify_sequence_header(const FlvTag& tag) {
  if (tag.size() < kFlvTagHeaderSize + 2) return SequenceHeaderKind::none;
  auto payload = tag.payload();
  if (tag.type() == static_cast<uint8_t>(FlvTagType::audio) && (payload[0] >> 4) == 10 &&
      payload[1] == 0) {
    return SequenceHeaderKind::aac_audio;
  }
  if (tag.type() == static_cast<uint8_t>(FlvTagType::video) && (payload[0] & 0x0F) == 7 &&
      payload[1] == 0) {
    return SequenceHeaderKind::avc_video;
  }
  return SequenceHeaderKind::none;
}

bool is_video_key_frame(const FlvTag& tag) {
  if (tag.size() < kFlvTagHeaderSize + 2) return false;
  if (tag.type() != static_cast<uint8_t>(FlvTagType::video)) return false;
  // The top bit marks the enhanced header; the three below it are the frame type either way.
  return ((tag.payload()[0] >> 4) & 0x07) == 1 &&
         classify_sequence_header(tag) == SequenceHeaderKind::none;
}

void SequenceHeaders::capture(const FlvTag& tag) {
  auto kind = classify_sequence_header(tag);
  if (kind == SequenceHeaderKind::none) return;
  // A copy of its own: a header stays for the whole connection, and holding the ingest's tag
  // would keep the whole block of stream around it from being reused.
  FlvTag copy = FlvTag::copy_of(tag.bytes(), tag.arrival());
  std::unique_lock lock(m_mutex);
  (kind == SequenceHeaderKind::avc_video ? m_headers.video_hdr : m_headers.audio_hdr) =
      std::move(copy);
}

SequenceHeaders::Snapshot SequenceHeaders::snapshot() const {
  std::shared_lock lock(m_mutex);
  return m_headers;
}

uint32_t TimestampRebaser::rebase(uint32_t ts) {
  if (m_last_input_ts) {
    uint32_t last = *m_last_input_ts;
    // Compared as plain numbers: a last value near the top of the 32-bit range must not wrap.
    if (int64_t{ts} > int64_t{last} + 5000 || ts < last) {
      m_ts_offset += int64_t{last} - int64_t{ts} + 16;
    }
  } else {
    m_ts_offset = -int64_t{ts};
  }
  m_last_input_ts = ts;
  int64_t out = m_ts_offset + ts;
  return out <= 0 ? 0 : static_cast<uint32_t>(out);
}

FramedTag FlvTagFramer::frame(const FlvTag& tag) {
  FramedTag framed;
  framed.tag = tag;
  auto& h = framed.head;
  h[0] = static_cast<uint8_t>(m_prev_tag_size >> 24);
  h[1] = static_cast<uint8_t>(m_prev_tag_size >> 16);
  h[2] = static_cast<uint8_t>(m_prev_tag_size >> 8);
  h[3] = static_cast<uint8_t>(m_prev_tag_size);
  std::memcpy(h.data() + kFlvPreviousTagSizeSize, tag.bytes().data(), kFlvTagHeaderSize);
  uint32_t out = m_rebaser.rebase(tag.timestamp());
  h[4 + 4] = static_cast<uint8_t>(out >> 16);
  h[4 + 5] = static_cast<uint8_t>(out >> 8);
  h[4 + 6] = static_cast<uint8_t>(out);
  h[4 + 7] = static_cast<uint8_t>(out >> 24);
  m_prev_tag_size = static_cast<uint32_t>(tag.size());
  return framed;
}

}  // namespace vornell

#include "rtmp_engine/flv.h"

#include <algorithm>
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

namespace {

constexpr uint8_t kAvcCodecId = 7;
constexpr uint8_t kAacSoundFormat = 10;
constexpr uint8_t kExSoundFormat = 9;
constexpr uint8_t kKeyFrameType = 1;
constexpr uint8_t kCommandFrameType = 5;

// Packet types of the enhanced headers.
namespace video_packet {
constexpr uint8_t sequence_start = 0, coded_frames = 1, sequence_end = 2, coded_frames_x = 3,
                  metadata = 4, mpeg2ts_sequence_start = 5, multitrack = 6, mod_ex = 7;
}
namespace audio_packet {
constexpr uint8_t sequence_start = 0, coded_frames = 1, sequence_end = 2, multichannel_config = 4,
                  multitrack = 5, mod_ex = 7;
}
// AvMultitrackType.
constexpr uint8_t kOneTrack = 0, kManyTracksManyCodecs = 2;

FlvTagInfo opaque(MediaKind kind) {
  FlvTagInfo info;
  info.kind = kind;
  return info;
}

// Reads big-endian fields from a payload; every read says whether the bytes were there.
class PayloadReader {
 public:
  explicit PayloadReader(std::span<const uint8_t> bytes) : m_bytes(bytes) {}
  bool u8(uint8_t& out) { return read(1, out); }
  bool u16(uint16_t& out) { return read(2, out); }
  bool u24(uint32_t& out) { return read(3, out); }
  bool u32(uint32_t& out) { return read(4, out); }
  bool skip(size_t n) {
    if (n > left()) return false;
    m_pos += n;
    return true;
  }
  size_t left() const { return m_bytes.size() - m_pos; }

 private:
  template <typename T>
  bool read(size_t n, T& out) {
    if (n > left()) return false;
    uint32_t v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 8) | m_bytes[m_pos + i];
    m_pos += n;
    out = static_cast<T>(v);
    return true;
  }
  std::span<const uint8_t> m_bytes;
  size_t m_pos = 0;
};

// The ModEx prefixes in front of the real packet type (each: a size, that many bytes, then the
// ModEx type and the next packet type in one byte). Nothing in them matters here: nanosecond
// timestamp offsets and later extensions are passed on as they are.
bool skip_mod_ex(PayloadReader& r, uint8_t mod_ex, uint8_t& packet_type) {
  while (packet_type == mod_ex) {
    uint8_t size8;
    if (!r.u8(size8)) return false;
    size_t size = size_t{size8} + 1;
    if (size == 256) {
      uint16_t size16;
      if (!r.u16(size16)) return false;
      size = size_t{size16} + 1;
    }
    uint8_t next;
    if (!r.skip(size) || !r.u8(next)) return false;
    packet_type = next & 0x0F;
  }
  return true;
}

// The part both enhanced headers share after the first byte: ModEx, Multitrack, FourCC and the
// track ids. False when the header is cut short or malformed.
bool read_enhanced(PayloadReader& r, uint8_t mod_ex, uint8_t multitrack, FlvTagInfo& info) {
  uint8_t type = info.packet_type;
  if (!skip_mod_ex(r, mod_ex, type)) return false;
  if (type != multitrack) {
    info.packet_type = type;
    info.tracks.set(0);
    return r.u32(info.fourcc);
  }
  uint8_t b;
  if (!r.u8(b)) return false;
  const uint8_t tracks_type = b >> 4;
  type = b & 0x0F;
  // One packet type for every track of the message; it is never Multitrack (nor ModEx, which is
  // read before it).
  if (tracks_type > kManyTracksManyCodecs || type == multitrack || type == mod_ex) return false;
  info.packet_type = type;
  if (tracks_type != kManyTracksManyCodecs && !r.u32(info.fourcc)) return false;
  do {
    if (tracks_type == kManyTracksManyCodecs) {
      uint32_t track_fourcc;
      if (!r.u32(track_fourcc)) return false;
      if (info.tracks.none()) info.fourcc = track_fourcc;
    }
    uint8_t track;
    if (!r.u8(track)) return false;
    info.tracks.set(track);
    if (tracks_type == kOneTrack) break;
    // Each track's size counts from after the size field to the next track.
    uint32_t size;
    if (!r.u24(size) || !r.skip(size)) return false;
  } while (r.left() > 0);
  return true;
}

// SI24: the composition time offset of an AVC or HEVC picture; 0 when the payload ends first.
int32_t read_composition_time(PayloadReader& r) {
  uint32_t raw = 0;
  if (!r.u24(raw)) return 0;
  return (raw & 0x800000) ? static_cast<int32_t>(raw) - 0x1000000 : static_cast<int32_t>(raw);
}

FlvTagInfo video_info(std::span<const uint8_t> payload) {
  FlvTagInfo info = opaque(MediaKind::video);
  if (payload.empty()) return info;
  const uint8_t frame_type = (payload[0] >> 4) & 0x07;
  PayloadReader r(payload.subspan(1));

  if ((payload[0] & 0x80) == 0) {
    const uint8_t codec = payload[0] & 0x0F;
    info.tracks.set(0);
    if (frame_type == kCommandFrameType) return info;
    if (codec == kAvcCodecId) {
      if (!r.u8(info.packet_type)) return info;
      // Packet type 2, the end of sequence FFmpeg writes when a source ends, stays an ordinary
      // tag: it must not take the header from a destination that starts while the delayed tail
      // still plays.
      if (info.packet_type == 0) info.role = PacketRole::config;
      if (info.packet_type == 1) {
        info.role = PacketRole::frames;
        info.composition_ms = read_composition_time(r);
      }
    } else if (codec >= 2 && codec <= 6) {
      // Sorenson H.263, screen video, On2 VP6 (with alpha), screen video 2: frames, nothing more.
      info.role = PacketRole::frames;
    } else {
      // Reserved ids, and 12/13, which some servers use for HEVC and AV1 in a header of their
      // own: opaque, so that they flow through as they always did.
      return info;
    }
    info.key_frame = info.role == PacketRole::frames && frame_type == kKeyFrameType;
    return info;
  }

  info.enhanced = true;
  info.packet_type = payload[0] & 0x0F;
  if (frame_type == kCommandFrameType) {
    // A command (seek start or end) follows in place of a FourCC, unless the packet is Metadata,
    // for which the frame type does not count.
    uint8_t type = info.packet_type;
    if (!skip_mod_ex(r, video_packet::mod_ex, type) || type != video_packet::metadata) {
      return info;
    }
    info.packet_type = type;
  }
  if (!read_enhanced(r, video_packet::mod_ex, video_packet::multitrack, info)) {
    return opaque(MediaKind::video);
  }
  switch (info.packet_type) {
    case video_packet::sequence_start:
    case video_packet::mpeg2ts_sequence_start:
      info.role = PacketRole::config;
      break;
    case video_packet::metadata:
      info.role = PacketRole::side_config;
      break;
    case video_packet::sequence_end:
      info.role = PacketRole::end;
      break;
    case video_packet::coded_frames:
    case video_packet::coded_frames_x:
      info.role = PacketRole::frames;
      info.key_frame = frame_type == kKeyFrameType;
      // Only AVC and HEVC's CodedFrames carry the offset (CodedFramesX means 0). In a multitrack
      // tag the reader is past the tracks; 0 then, as for codecs without reordering.
      if (info.packet_type == video_packet::coded_frames && info.tracks.count() == 1 &&
          info.tracks.test(0) && (info.fourcc == fourcc("avc1") || info.fourcc == fourcc("hvc1"))) {
        info.composition_ms = read_composition_time(r);
      }
      break;
    default:
      info.tracks.reset();
      break;
  }
  return info;
}

FlvTagInfo audio_info(std::span<const uint8_t> payload) {
  FlvTagInfo info = opaque(MediaKind::audio);
  if (payload.empty()) return info;  // the "silence" message
  const uint8_t format = payload[0] >> 4;
  PayloadReader r(payload.subspan(1));

  if (format != kExSoundFormat) {
    info.tracks.set(0);
    if (format == kAacSoundFormat) {
      if (!r.u8(info.packet_type)) return info;
      info.role = info.packet_type == 0 ? PacketRole::config : PacketRole::frames;
    } else {
      info.role = PacketRole::frames;
    }
    return info;
  }

  info.enhanced = true;
  info.packet_type = payload[0] & 0x0F;
  if (!read_enhanced(r, audio_packet::mod_ex, audio_packet::multitrack, info)) {
    return opaque(MediaKind::audio);
  }
  switch (info.packet_type) {
    case audio_packet::sequence_start:
      info.role = PacketRole::config;
      break;
    case audio_packet::multichannel_config:
      info.role = PacketRole::side_config;
      break;
    case audio_packet::sequence_end:
      info.role = PacketRole::end;
      break;
    case audio_packet::coded_frames:
      info.role = PacketRole::frames;
      break;
    default:
      info.tracks.reset();
      break;
  }
  return info;
}

}  // namespace

FlvTagInfo tag_info(const FlvTag& tag) {
  if (tag.size() < kFlvTagHeaderSize) return {};
  if (tag.type() == static_cast<uint8_t>(FlvTagType::video)) return video_info(tag.payload());
  if (tag.type() == static_cast<uint8_t>(FlvTagType::audio)) return audio_info(tag.payload());
  return {};
}

void CodecConfigs::apply(const FlvTag& tag, const FlvTagInfo& info) {
  if (!info.is_codec_config()) return;
  const bool side = info.role == PacketRole::side_config;
  const uint64_t serial = ++m_serial;
  for (size_t track = 0; track < info.tracks.size(); ++track) {
    if (!info.tracks.test(track)) continue;
    const auto t = static_cast<uint8_t>(track);
    if (info.role == PacketRole::end) {
      m_entries.erase(Key{info.kind, t, false});
      m_entries.erase(Key{info.kind, t, true});
    } else {
      m_entries.insert_or_assign(Key{info.kind, t, side}, Entry{tag, serial});
    }
  }
}

std::vector<FlvTag> CodecConfigs::tags() const {
  std::vector<const Entry*> entries;
  for (const auto& [key, entry] : m_entries) entries.push_back(&entry);
  std::sort(entries.begin(), entries.end(),
            [](const Entry* a, const Entry* b) { return a->serial < b->serial; });
  std::vector<FlvTag> out;
  uint64_t last = 0;
  for (const Entry* e : entries) {
    if (e->serial == last) continue;  // one multitrack tag kept for several tracks
    last = e->serial;
    out.push_back(e->tag);
  }
  return out;
}

bool CodecConfigs::has(MediaKind kind) const {
  return std::any_of(m_entries.begin(), m_entries.end(),
                     [kind](const auto& entry) { return entry.first.kind == kind; });
}

uint32_t TimestampRebaser::rebase(uint32_t ts, int32_t composition_ms) {
  if (m_last_input_ts) {
    uint32_t last = *m_last_input_ts;
    // Compared as plain numbers: a last value near the top of the 32-bit range must not wrap.
    if (int64_t{ts} > int64_t{last} + 5000 || ts < last) {
      // 16 ms after the last picture shown, which is never before the last tag written.
      m_ts_offset = std::max(m_last_shown, m_ts_offset + int64_t{last}) + 16 - int64_t{ts};
    }
  } else {
    m_ts_offset = -int64_t{ts};
  }
  m_last_input_ts = ts;
  int64_t out = m_ts_offset + ts;
  m_last_shown = std::max(m_last_shown, out + std::max(composition_ms, 0));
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
  uint32_t out = m_rebaser.rebase(tag.timestamp(), tag_info(tag).composition_ms);
  h[4 + 4] = static_cast<uint8_t>(out >> 16);
  h[4 + 5] = static_cast<uint8_t>(out >> 8);
  h[4 + 6] = static_cast<uint8_t>(out);
  h[4 + 7] = static_cast<uint8_t>(out >> 24);
  m_prev_tag_size = static_cast<uint32_t>(tag.size());
  return framed;
}

}  // namespace vornell

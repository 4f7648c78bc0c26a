#pragma once
// Building FLV bytes and tags by hand, and in-memory byte streams.

#include <algorithm>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "rtmp_engine/flv.h"

namespace vornell::testing {

inline std::vector<uint8_t> tag_bytes(uint8_t type, uint32_t ts, std::vector<uint8_t> payload,
                                      uint32_t stream_id = 0) {
  std::vector<uint8_t> b = {type,
                            static_cast<uint8_t>(payload.size() >> 16),
                            static_cast<uint8_t>(payload.size() >> 8),
                            static_cast<uint8_t>(payload.size()),
                            static_cast<uint8_t>(ts >> 16),
                            static_cast<uint8_t>(ts >> 8),
                            static_cast<uint8_t>(ts),
                            static_cast<uint8_t>(ts >> 24),
                            static_cast<uint8_t>(stream_id >> 16),
                            static_cast<uint8_t>(stream_id >> 8),
                            static_cast<uint8_t>(stream_id)};
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

inline FlvTag make_tag(uint32_t ts, Instant arrival = {}, uint8_t type = 9,
                       std::vector<uint8_t> payload = {0x27, 0x01, 0xAA}) {
  return FlvTag::copy_of(tag_bytes(type, ts, std::move(payload)), arrival);
}

// An AAC audio frame (not a sequence header).
inline FlvTag make_audio_tag(uint32_t ts, Instant arrival = {}) {
  return make_tag(ts, arrival, 8, {0xAF, 0x01, 0x21});
}

// A video key frame (AVC, not a sequence header).
inline FlvTag make_key_frame(uint32_t ts, Instant arrival = {}) {
  return make_tag(ts, arrival, 9, {0x17, 0x01, 0xAA});
}

inline void append_u32(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<uint8_t>(v >> shift));
}
inline void append_fourcc(std::vector<uint8_t>& out, const char* code) {
  out.insert(out.end(), code, code + 4);
}

// ---- enhanced headers, as payload bytes ----

// Video: IsExHeader, FrameType (1 key, 2 inter, 5 command), VideoPacketType, FourCC, then `body`.
inline std::vector<uint8_t> ex_video(uint8_t frame_type, uint8_t packet_type, const char* code,
                                     std::vector<uint8_t> body = {0xAA}) {
  std::vector<uint8_t> p = {static_cast<uint8_t>(0x80 | (frame_type << 4) | packet_type)};
  append_fourcc(p, code);
  p.insert(p.end(), body.begin(), body.end());
  return p;
}

// Audio: SoundFormat 9, AudioPacketType, FourCC, then `body`.
inline std::vector<uint8_t> ex_audio(uint8_t packet_type, const char* code,
                                     std::vector<uint8_t> body = {0xAA}) {
  std::vector<uint8_t> p = {static_cast<uint8_t>(0x90 | packet_type)};
  append_fourcc(p, code);
  p.insert(p.end(), body.begin(), body.end());
  return p;
}

// One track of a multitrack packet; `code` only for ManyTracksManyCodecs.
struct Track {
  uint8_t id;
  std::vector<uint8_t> data = {0xAA};
  const char* code = nullptr;
};

// A multitrack packet (`first_byte`: 0x80 | FrameType << 4 | 6 for video, 0x95 for audio):
// AvMultitrackType (0 one track, 1 many, 2 many with many codecs) and the packet type, the FourCC
// of all tracks unless each has its own, then each track: [FourCC] id [UI24 size] data.
inline std::vector<uint8_t> multitrack(uint8_t first_byte, uint8_t tracks_type,
                                       uint8_t packet_type, const char* code,
                                       std::vector<Track> tracks) {
  std::vector<uint8_t> p = {first_byte, static_cast<uint8_t>((tracks_type << 4) | packet_type)};
  if (tracks_type != 2) append_fourcc(p, code);
  for (const Track& t : tracks) {
    if (tracks_type == 2) append_fourcc(p, t.code);
    p.push_back(t.id);
    if (tracks_type != 0) {
      const auto size = static_cast<uint32_t>(t.data.size());
      p.insert(p.end(), {static_cast<uint8_t>(size >> 16), static_cast<uint8_t>(size >> 8),
                         static_cast<uint8_t>(size)});
    }
    p.insert(p.end(), t.data.begin(), t.data.end());
  }
  return p;
}

// `payload` (an enhanced one) with a ModEx prefix of `data` in front of its packet type: the first
// byte says ModEx, then the size less one (UI8, or 0xFF and UI16 for 256 bytes and more), the data,
// and a byte with the ModEx type (0) and the real packet type.
inline std::vector<uint8_t> with_mod_ex(std::vector<uint8_t> payload, std::vector<uint8_t> data) {
  std::vector<uint8_t> p = {static_cast<uint8_t>((payload[0] & 0xF0) | 7)};
  const size_t n = data.size() - 1;
  if (n < 255) {
    p.push_back(static_cast<uint8_t>(n));
  } else {
    p.insert(p.end(), {0xFF, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
  }
  p.insert(p.end(), data.begin(), data.end());
  p.push_back(payload[0] & 0x0F);
  p.insert(p.end(), payload.begin() + 1, payload.end());
  return p;
}

// HEVC over the enhanced header: the configuration (SequenceStart), key and inter frames.
inline FlvTag make_hevc_config(uint32_t ts, Instant arrival = {}, uint8_t version = 1) {
  return make_tag(ts, arrival, 9, ex_video(1, 0, "hvc1", {0x01, version}));
}
inline FlvTag make_hevc_frame(uint32_t ts, Instant arrival = {}, bool key = false) {
  return make_tag(ts, arrival, 9, ex_video(key ? 1 : 2, 1, "hvc1", {0, 0, 0, 0xAA}));
}


// Serves bytes from memory, at most `chunk` bytes per read (to split reads at odd places).
class MemoryReader : public ByteReader {
 public:
  explicit MemoryReader(std::vector<uint8_t> bytes, size_t chunk = SIZE_MAX)
      : m_bytes(std::move(bytes)), m_chunk(chunk) {}
  size_t read_some(std::span<uint8_t> buffer) override {
    size_t n = std::min({buffer.size(), m_bytes.size() - m_pos, m_chunk});
    std::copy_n(m_bytes.begin() + static_cast<ptrdiff_t>(m_pos), n, buffer.begin());
    m_pos += n;
    return n;
  }
  void rewind() { m_pos = 0; }

 private:
  std::vector<uint8_t> m_bytes;
  size_t m_pos = 0;
  size_t m_chunk;
};

// Collects written bytes. Each call takes at most `accept` bytes; a scripted list of results (taken
// first) lets tests make writes block or fail.
class MemoryWriter : public ByteWriter {
 public:
  std::vector<uint8_t> bytes;
  size_t accept = SIZE_MAX;
  std::deque<WriteResult::Kind> script;
  int calls = 0;

  WriteResult write_some(std::span<const std::span<const uint8_t>> buffers) override {
    ++calls;
    if (!script.empty()) {
      auto kind = script.front();
      script.pop_front();
      if (kind == WriteResult::Kind::failed) return {kind, 0, "Broken pipe"};
      if (kind == WriteResult::Kind::would_block) return {kind, 0, {}};
    }
    size_t budget = accept;
    size_t total = 0;
    for (auto b : buffers) {
      size_t n = std::min(budget, b.size());
      bytes.insert(bytes.end(), b.begin(), b.begin() + static_cast<ptrdiff_t>(n));
      budget -= n;
      total += n;
      if (budget == 0) break;
    }
    if (total == 0) return {WriteResult::Kind::would_block, 0, {}};
    return {WriteResult::Kind::wrote, total, {}};
  }
};

// Splits an FLV byte stream written to a destination back into (timestamp, tag bytes) pairs,
// checking the framing (PreviousTagSize of each tag) along the way.
struct WrittenTag {
  uint32_t ts;
  std::vector<uint8_t> bytes;
};
inline std::vector<WrittenTag> parse_written(const std::vector<uint8_t>& out, size_t skip_header) {
  std::vector<WrittenTag> tags;
  size_t pos = skip_header;
  uint32_t expected_prev = 0;
  while (pos + 15 <= out.size()) {
    uint32_t prev = (uint32_t{out[pos]} << 24) | (uint32_t{out[pos + 1]} << 16) |
                    (uint32_t{out[pos + 2]} << 8) | out[pos + 3];
    if (prev != expected_prev) throw std::runtime_error("PreviousTagSize mismatch");
    const uint8_t* h = &out[pos + 4];
    size_t size = 11 + ((size_t{h[1]} << 16) | (size_t{h[2]} << 8) | h[3]);
    if (pos + 4 + size > out.size()) break;
    uint32_t ts = (uint32_t{h[7]} << 24) | (uint32_t{h[4]} << 16) | (uint32_t{h[5]} << 8) | h[6];
    tags.push_back({ts, std::vector<uint8_t>(h, h + size)});
    expected_prev = static_cast<uint32_t>(size);
    pos += 4 + size;
  }
  return tags;
}

}  // namespace vornell::testing

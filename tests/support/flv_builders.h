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

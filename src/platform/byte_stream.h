#pragma once
// Byte streams as the engine sees them: a source of bytes (the ingest pipe) and a sink of bytes (a
// pusher's stdin). Tests and benchmarks use in-memory versions.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace vornell {

class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Reads up to buffer.size() bytes, waiting for at least one. Returns the count; 0 means the
  // stream has ended (or failed: the FLV reader treats both alike).
  virtual size_t read_some(std::span<uint8_t> buffer) = 0;
};

// Fills `buffer` completely; false when the stream ends first.
inline bool read_exact(ByteReader& reader, std::span<uint8_t> buffer) {
  while (!buffer.empty()) {
    size_t n = reader.read_some(buffer);
    if (n == 0) return false;
    buffer = buffer.subspan(n);
  }
  return true;
}

struct WriteResult {
  enum class Kind { wrote, would_block, failed };
  Kind kind = Kind::wrote;
  size_t count = 0;   // bytes accepted when kind is `wrote`; never 0 then
  std::string error;  // why, when kind is `failed`
};

class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  // Writes a prefix of the gathered buffers without waiting. A writer that accepts zero bytes
  // reports `failed`, never `wrote` with count 0.
  virtual WriteResult write_some(std::span<const std::span<const uint8_t>> buffers) = 0;
};

}  // namespace vornell

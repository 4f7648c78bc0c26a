#pragma once
// The output side of one destination: frames tags for it and writes them to its (non-blocking) pipe
// without ever making the playout wait. What the pipe does not take yet waits in a backlog of
// shared tag references; a destination that stops reading is closed instead of stalling the others.

#include <chrono>
#include <cstdint>
#include <deque>
#include <span>
#include <string>

#include "rtmp_engine/flv.h"

namespace vornell {

struct TagOutputLimits {
  // A backlog that has not moved for this long means the destination stopped reading. Generous
  // enough for a pusher that is still connecting to a slow platform ingest while its pipe is full.
  std::chrono::milliseconds stall_limit{10'000};
  // How far the backlog may grow beyond what it held when priming ended (about 90 s of a 6 Mbit/s
  // stream). Priming itself may queue the whole history; only growth after it counts.
  size_t backlog_headroom_bytes = 64 * 1024 * 1024;
};

class TagOutput {
 public:
  explicit TagOutput(ByteWriter& writer, TagOutputLimits limits = {});

  // Queues raw bytes (the FLV file header) without framing.
  bool write_raw(std::span<const uint8_t> bytes, Instant now);
  // Frames the tag (PreviousTagSize, re-based timestamp) and queues it, then writes what the pipe
  // takes. Returns false once the output is closed: a write error, a stall or a backlog over the
  // limit.
  bool write(const FlvTag& tag, Instant now);
  // The same without writing: the tag waits for the next flush() (or write()).
  bool queue(const FlvTag& tag, Instant now);
  // Writes what the pipe takes of the backlog; same result as write().
  bool flush(Instant now);
  // From now on the backlog may grow only by the headroom beyond its present size.
  void end_priming();

  bool alive() const { return m_alive; }
  const std::string& error() const { return m_error; }
  size_t backlog_bytes() const { return m_backlog_bytes; }

 private:
  struct Chunk {
    std::array<uint8_t, kFlvPreviousTagSizeSize + kFlvTagHeaderSize> head{};
    uint8_t head_size = 0;
    FlvTag tag;  // its payload follows the head on the wire; empty for raw chunks
    size_t size() const { return head_size + (tag.empty() ? 0 : tag.payload().size()); }
  };

  void enqueue(Chunk chunk, Instant now);
  bool close(std::string why);

  ByteWriter& m_writer;
  TagOutputLimits m_limits;
  FlvTagFramer m_framer;
  std::deque<Chunk> m_backlog;
  size_t m_front_offset = 0;  // bytes of the front chunk already written
  size_t m_backlog_bytes = 0;
  size_t m_backlog_limit = SIZE_MAX;
  Instant m_last_progress{};
  bool m_alive = true;
  std::string m_error;
};

}  // namespace vornell

/*
 * Queues framed tags as chunks, a small copied head plus a shared payload, and sends them through
 * a writer that may take only part of what it is offered. write_raw() and queue() append to
 * m_backlog, flush() sends from its front, and m_front_offset keeps the position inside a
 * half-sent chunk between calls. Once close() has run, the output stays closed and further writes
 * return false.
 */
#include "rtmp_engine/tag_output.h"

#include <algorithm>
#include <cstring>

namespace vornell {
namespace {
// Gathered writes take this many buffers per call; enough to move a burst of small tags at once.
constexpr size_t kMaxGather = 64;
}  // namespace

TagOutput::TagOutput(ByteWriter& writer, TagOutputLimits limits)
    : m_writer(writer), m_limits(limits) {}

bool TagOutput::write_raw(std::span<const uint8_t> bytes, Instant now) {
  if (!m_alive) return false;
  // Raw bytes are small (the 9-byte file header); longer ones are split to fit the chunk head.
  while (!bytes.empty()) {
    Chunk chunk;
    chunk.head_size = static_cast<uint8_t>(std::min(bytes.size(), chunk.head.size()));
    std::memcpy(chunk.head.data(), bytes.data(), chunk.head_size);
    bytes = bytes.subspan(chunk.head_size);
    enqueue(std::move(chunk), now);
  }
  return flush(now);
}

bool TagOutput::write(const FlvTag& tag, Instant now) {
  return queue(tag, now) && flush(now);
}

bool TagOutput::queue(const FlvTag& tag, Instant now) {
  if (!m_alive) return false;
  if (tag.size() < kFlvTagHeaderSize) return close("tag shorter than its header");
  FramedTag framed = m_framer.frame(tag);
  Chunk chunk;
  chunk.head = framed.head;
  chunk.head_size = static_cast<uint8_t>(framed.head.size());
  chunk.tag = std::move(framed.tag);
  enqueue(std::move(chunk), now);
  return true;
}

void TagOutput::enqueue(Chunk chunk, Instant now) {
  // The stall clock runs only while something is waiting.
  if (m_backlog.empty()) m_last_progress = now;
  m_backlog_bytes += chunk.size();
  m_backlog.push_back(std::move(chunk));
}

bool TagOutput::flush(Instant now) {
  if (!m_alive) return false;
  while (!m_backlog.empty()) {
    std::array<std::span<const uint8_t>, kMaxGather> buffers;
    size_t count = 0;
    size_t skip = m_front_offset;
    for (const Chunk& c : m_backlog) {
      // A chunk fills up to two buffers, head and payload, so gathering stops unless two slots are
      // free.
      if (count + 2 > kMaxGather) break;
      std::span<const uint8_t> head{c.head.data(), c.head_size};
      std::span<const uint8_t> payload =
          c.tag.empty() ? std::span<const uint8_t>{} : c.tag.payload();
      for (auto part : {head, payload}) {
        // Passes over what an earlier call already sent. With a 15-byte head, a 100-byte payload
        // and an offset of 20, the head is skipped, 5 remains, and the payload goes out from its
        // byte 5. An empty part takes no buffer.
        if (skip >= part.size()) {
          skip -= part.size();
          continue;
        }
        buffers[count++] = part.subspan(skip);
        skip = 0;
      }
    }
    WriteResult result = m_writer.write_some({buffers.data(), count});
    if (result.kind == WriteResult::Kind::failed) return close(result.error);
    if (result.kind == WriteResult::Kind::would_block) break;

    m_last_progress = now;
    size_t written = result.count;
    m_backlog_bytes -= written;
    while (written > 0) {
      // Removes whole chunks and leaves the rest as an offset. If 95 bytes are left in front and
      // 100 were written, the front chunk goes and the next one starts at offset 5.
      size_t left_in_front = m_backlog.front().size() - m_front_offset;
      if (written < left_in_front) {
        m_front_offset += written;
        break;
      }
      written -= left_in_front;
      m_front_offset = 0;
      m_backlog.pop_front();
    }
  }
  if (m_backlog.empty()) return true;
  // Both limits are tested only after the pipe has taken what it can, so an output that has just
  // caught up is not closed for an old stall.
  if (m_backlog_bytes > m_backlog_limit) return close("backlog over its limit");
  if (now - m_last_progress >= m_limits.stall_limit) return close("stopped reading");
  return true;
}

void TagOutput::end_priming() {
  // A fixed ceiling from here on: 10 MiB still queued plus the default headroom of 64 MiB gives 74
  // MiB, and it does not sink as the backlog drains. Until this call the limit is SIZE_MAX.
  m_backlog_limit = m_backlog_bytes + m_limits.backlog_headroom_bytes;
}

bool TagOutput::close(std::string why) {
  // The result is false so that callers can return it directly as their own.
  m_alive = false;
  m_error = std::move(why);
  m_backlog.clear();
  m_backlog_bytes = 0;
  return false;
}

}  // namespace vornell

#pragma once
// The bounded channel from the ingest reader to the playout: 8192 tags, one producer, one consumer.
// A full channel makes the reader wait, which back-pressures the listener FFmpeg.
//
// One output may outlive its source: the channel also carries where the sources stand. The reader
// marks each source's start and end; the playout sees the marks together with the tags they
// follow, so "ended" always means every tag of that source has been drained. Once the playout has
// ended the output (finish_if_idle), a new source cannot join it and starts an output of its own.

#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

#include "rtmp_engine/flv.h"
#include "rtmp_engine/playout_wake.h"

namespace vornell {

class TagChannel {
 public:
  static constexpr size_t kCapacity = 8192;

  // Where the sources stand, as of the tags drained with it. `generation` counts the sources that
  // began; it is 0 before the first.
  struct Sources {
    bool open = false;
    uint64_t generation = 0;
  };

  explicit TagChannel(size_t capacity = kCapacity) : m_capacity(capacity) {}

  // Waits while the channel is full. False when the channel is closed (the tag is dropped). Wakes
  // nobody: the sender sees to the playout (PlayoutTask::pause_between_reads).
  bool send(FlvTag tag) {
    std::unique_lock lock(m_mutex);
    m_not_full.wait(lock, [&] { return m_closed || m_tags.size() < m_capacity; });
    if (m_closed) return false;
    m_tags.push_back(std::move(tag));
    return true;
  }

  // Moves every tag that is ready, without waiting, to the back of `out`; answers where the
  // sources stood after the last of them.
  template <typename Container>
  Sources drain_into(Container& out) {
    std::lock_guard lock(m_mutex);
    if (!m_tags.empty()) {
      for (auto& tag : m_tags) out.push_back(std::move(tag));
      m_tags.clear();
      m_not_full.notify_one();
    }
    return m_sources;
  }

  // A source begins sending. False when the output this channel fed has ended (or the channel was
  // closed): the caller starts a new output.
  bool begin_source() {
    std::lock_guard lock(m_mutex);
    if (m_closed) return false;
    m_sources.open = true;
    ++m_sources.generation;
    PlayoutWake::instance().notify();
    return true;
  }

  // The source sent its last tag.
  void end_source() {
    {
      std::lock_guard lock(m_mutex);
      m_sources.open = false;
    }
    PlayoutWake::instance().notify();
  }

  // Ends the output when no source is sending and every tag was drained: runs `on_end` (still
  // holding the channel's lock, so that no source can join halfway) and closes the channel.
  template <typename F>
  bool finish_if_idle(F&& on_end) {
    std::lock_guard lock(m_mutex);
    if (m_closed || m_sources.open || !m_tags.empty()) return false;
    std::forward<F>(on_end)();
    m_closed = true;
    m_not_full.notify_all();
    return true;
  }

  // Wakes a waiting sender; later sends fail.
  void close() {
    std::lock_guard lock(m_mutex);
    m_closed = true;
    m_not_full.notify_all();
  }

 private:
  const size_t m_capacity;
  std::mutex m_mutex;
  std::condition_variable m_not_full;
  std::deque<FlvTag> m_tags;
  Sources m_sources;
  bool m_closed = false;
};

}  // namespace vornell

#pragma once
// The bounded channel from a connection's ingest reader to its playout: 8192 tags, one producer,
// one consumer. A full channel makes the reader wait, which back-pressures the listener FFmpeg.

#include <condition_variable>
#include <deque>
#include <mutex>

#include "rtmp_engine/flv.h"

namespace vornell {

class TagChannel {
 public:
  static constexpr size_t kCapacity = 8192;

  explicit TagChannel(size_t capacity = kCapacity) : m_capacity(capacity) {}

  // Waits while the channel is full. False when the channel is closed (the tag is dropped).
  bool send(FlvTag tag) {
    std::unique_lock lock(m_mutex);
    m_not_full.wait(lock, [&] { return m_closed || m_tags.size() < m_capacity; });
    if (m_closed) return false;
    m_tags.push_back(std::move(tag));
    return true;
  }

  // Moves every tag that is ready, without waiting, to the back of `out`.
  template <typename Container>
  void drain_into(Container& out) {
    std::lock_guard lock(m_mutex);
    if (m_tags.empty()) return;
    for (auto& tag : m_tags) out.push_back(std::move(tag));
    m_tags.clear();
    m_not_full.notify_one();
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
  bool m_closed = false;
};

}  // namespace vornell

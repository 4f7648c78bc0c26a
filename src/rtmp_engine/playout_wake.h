#pragma once
// What wakes a sleeping playout: a source that begins or ends, a control operation (delay, skip,
// dump), and live tags the ingest could not play itself (the playout's thread was ticking) or
// that left work for sooner than the playout's thread sleeps. One signal for the process: an
// output that wakes for another's reason just finds nothing due and sleeps again.

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "base/clock.h"

namespace vornell {

class PlayoutWake {
 public:
  static PlayoutWake& instance() {
    static PlayoutWake wake;
    return wake;
  }

  void notify() {
    {
      std::lock_guard lock(m_mutex);
      ++m_generation;
    }
    m_cv.notify_all();
  }

  // The generation to wait from: read it before looking at what is due, so that a notify that
  // comes in between is not lost.
  uint64_t generation() const {
    std::lock_guard lock(m_mutex);
    return m_generation;
  }

  // Until `until`, or until a notify after `seen`.
  void wait_until(Instant until, uint64_t seen) {
    std::unique_lock lock(m_mutex);
    m_cv.wait_until(lock, until, [&] { return m_generation != seen; });
  }

 private:
  mutable std::mutex m_mutex;
  std::condition_variable m_cv;
  uint64_t m_generation = 0;
};

}  // namespace vornell

#pragma once
// Runs one output's Playout on its own thread. The thread sleeps until the playout's next wake time
// or until something wakes it (PlayoutWake): nothing runs when nothing is due. When the playout
// ends the output, the task ends the destinations (cleanly after a played tail) and its thread
// ends.

#include <atomic>
#include <memory>
#include <thread>

#include "rtmp_engine/playout.h"

namespace vornell {

class PlayoutTask {
 public:
  PlayoutTask(std::string input, SharedState& state, TagChannel& channel,
              std::unique_ptr<Reconciler> reconciler);
  ~PlayoutTask();

  PlayoutTask(const PlayoutTask&) = delete;
  PlayoutTask& operator=(const PlayoutTask&) = delete;

  // Stops ticking and waits for the current tick to end; then drops the buffer and every
  // destination at once.
  void stop();

  // True once the output ended and its destinations were ended.
  bool done() const { return m_done; }

 private:
  void run();

  std::unique_ptr<Reconciler> m_reconciler;
  std::unique_ptr<Playout> m_playout;
  std::atomic<bool> m_stop{false};
  std::atomic<bool> m_done{false};
  std::thread m_thread;
};

}  // namespace vornell

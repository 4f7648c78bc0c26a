#pragma once
// Runs one output's Playout on its own thread. The thread sleeps until the playout's next wake time
// or until something wakes it (PlayoutWake): nothing runs when nothing is due. When the playout
// ends the output, the task ends the destinations (cleanly after a played tail) and its thread
// ends.
//
// While the output is live, tags do not wait for that thread: the ingest plays them on its own
// thread as it reads them (tags_arrived). Handing every tag to another thread cost a wake-up, two
// context switches and a lock per tag, more than the rest of the engine's work together. The two
// threads tick one at a time; what is due later (a backlog to move, the end of the output) is left
// to the task's thread, woken when it sleeps past it, and so is every tick that starts
// destinations (a child process is tied to the thread that started it).

#include <atomic>
#include <memory>
#include <mutex>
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

  // The ingest queued tags in the channel. A live output plays them now, on the caller's thread
  // (or, while the task's own thread is ticking, right after); held-back output lets them wait
  // for their due time.
  void tags_arrived();

 private:
  void run();

  std::unique_ptr<Reconciler> m_reconciler;
  TagChannel& m_channel;
  // One tick at a time: the task's thread or the ingest's.
  std::mutex m_tick_mutex;
  std::unique_ptr<Playout> m_playout;
  // Until when the task's thread sleeps (set under m_tick_mutex).
  Instant m_sleeping_until{};
  std::atomic<bool> m_stop{false};
  std::atomic<bool> m_done{false};
  std::thread m_thread;
};

}  // namespace vornell

#pragma once
// Runs one output's Playout on its own thread. The thread sleeps until the playout's next wake time
// or until something wakes it (PlayoutWake): nothing runs when nothing is due. When the playout
// ends the output, the task ends the destinations (cleanly after a played tail) and its thread
// ends.
//
// While a source sends, the tags do not wait for that thread: the ingest plays them on its own
// thread in the pause after each batch it reads (pause_between_reads), live tags at once and
// held-back tags at their due time, for which it wakes itself. Handing tags to another thread
// cost a wake-up of that thread for every batch, as much as all the rest of the engine's work
// together. The ingest answers for the due times only while it is sure to wake: before a read
// that may block (the encoder stalled) and when its source ends it hands them back
// (ingest_waits), and the task's thread wakes for them again. The two threads tick one at a
// time; every tick that starts destinations is left to the task's thread (a child process is
// tied to the thread that started it).

#include <atomic>
#include <functional>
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

  // The ingest's pause after it has read a batch into the channel: plays what falls due meanwhile
  // on the caller's thread (live tags at once, held-back tags at their due time) and returns when
  // the next batch is to be read: `period` after this one, or with held-back tags that fall due a
  // little before or after that, so that one wake-up plays them and reads. `input_waiting` says
  // whether a read would find something at once.
  void pause_between_reads(const std::function<bool()>& input_waiting,
                           std::chrono::milliseconds period = kReadPeriod);

  // The ingest has read a batch into the channel and reads again at `next_read`. Plays what is
  // due on the caller's thread and answers when the ingest must wake: `next_read`, or the due time
  // of held tags that come before it (or a little after: the read waits for them, so that one
  // wake-up serves both). Until the ingest calls again, due times from that answer on are its own.
  Instant batch_read(Instant now, Instant next_read);

  // The ingest may not wake on time (its next read may block, or its source ended): the task's
  // thread answers for every due time again.
  void ingest_waits();

  // The listener's pipe is read in batches: the tags of a batch arrive together and are played
  // together, so each destination is written (and its FFmpeg woken) once per batch rather than
  // once per tag, and so is the ingest. Without the pause every tag cost four wake-ups, more than
  // all the rest of the engine's work. Two video frames at 30 fps, and nothing beside the seconds
  // of a platform's own buffer; at 20 ms the engine cost a third more CPU than at 40, and at 40 a
  // quarter more than at 60.
  static constexpr std::chrono::milliseconds kReadPeriod{60};
  // How far after the next read a due time may be and still move the read to it.
  static constexpr std::chrono::milliseconds kJoinReadToDue{10};

 private:
  void run();

  std::unique_ptr<Reconciler> m_reconciler;
  TagChannel& m_channel;
  // One tick at a time: the task's thread or the ingest's.
  std::mutex m_tick_mutex;
  std::unique_ptr<Playout> m_playout;
  // Until when the task's thread sleeps (set under m_tick_mutex).
  Instant m_sleeping_until{};
  // Due times from here on are the ingest's (Instant::max() while it answers for none). Written
  // by the ingest; read by the task's thread before each sleep.
  std::atomic<Instant> m_left_to_ingest_from{Instant::max()};
  std::atomic<bool> m_stop{false};
  std::atomic<bool> m_done{false};
  std::thread m_thread;
};

}  // namespace vornell

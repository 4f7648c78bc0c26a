#include "rtmp_engine/playout_task.h"

#include <algorithm>

#include "platform/thread_timing.h"
#include "platform/thread_name.h"

namespace vornell {
namespace {

// How long the destinations get to take what is queued for them, and then to finish their RTMP
// sessions once their input is closed, before they are killed.
constexpr std::chrono::seconds kDrainLimit{5};
constexpr std::chrono::seconds kExitLimit{5};
constexpr std::chrono::milliseconds kFinishPoll{10};

// Hands each destination the rest of its output, closes its input so that FFmpeg ends the
// session the way a stopping encoder would, and kills any that has not exited in time (or at once
// when the task is stopped).
void finish_cleanly(SinkList sinks, const std::atomic<bool>& stop) {
  const Instant drain_until = Clock::now() + kDrainLimit;
  auto all = [&](auto done) { return std::all_of(sinks.begin(), sinks.end(), done); };
  while (!stop && !all([](auto& sink) { return sink->drain(Clock::now()); }) &&
         Clock::now() < drain_until) {
    std::this_thread::sleep_for(kFinishPoll);
  }
  for (auto& sink : sinks) sink->close_input();
  const Instant exit_until = Clock::now() + kExitLimit;
  while (!stop && !all([](auto& sink) { return sink->exited(); }) && Clock::now() < exit_until) {
    std::this_thread::sleep_for(kFinishPoll);
  }
  sinks.clear();  // kills what is still running
}

}  // namespace

PlayoutTask::PlayoutTask(std::string input, SharedState& state, TagChannel& channel,
                         std::unique_ptr<Reconciler> reconciler)
    : m_reconciler(std::move(reconciler)),
      m_channel(channel),
      m_playout(std::make_unique<Playout>(std::move(input), state, channel, *m_reconciler)),
      m_thread([this] { run(); }) {}

PlayoutTask::~PlayoutTask() {
  stop();
}

void PlayoutTask::stop() {
  m_stop = true;
  PlayoutWake::instance().notify();
  if (m_thread.joinable()) m_thread.join();
  std::lock_guard lock(m_tick_mutex);
  m_playout.reset();
}

void PlayoutTask::pause_between_reads(const std::function<bool()>& input_waiting,
                                      std::chrono::milliseconds period) {
  const Instant read = Clock::now();
  const Instant next_read = read + period;
  Instant wake = batch_read(read, next_read);
  for (;;) {
    platform::sleep_until(wake);
    const Instant now = Clock::now();
    // Due tags play first; the read can wait for them.
    if (wake != next_read) wake = batch_read(now, next_read);
    // Woken early for due tags, the read goes with them only when it is half due and there is
    // something to read; otherwise they are played alone. Reads a few milliseconds apart would
    // come back as due times a few milliseconds apart, one delay later, and again after that.
    if (now >= next_read || (now >= read + period / 2 && input_waiting())) return;
  }
}

Instant PlayoutTask::batch_read(Instant now, Instant next_read) {
  std::unique_lock lock(m_tick_mutex);
  if (!m_playout || m_stop) return next_read;
  // Destinations are started by the task's own thread only: a child process is tied to the
  // thread that started it (it is killed when that thread ends), and the ingest thread ends when
  // its listener cannot be restarted, while the output may still play its tail. That thread never
  // sleeps past the reconcile deadline: when it has come, the thread is waking now and this tick
  // is left to it, with what is due by then.
  const bool task_ticks = now >= m_playout->next_reconcile();
  if (!task_ticks) m_playout->tick(now);
  Instant wake = next_read;
  if (auto due = m_playout->next_due(); due && *due > now && *due <= next_read + kJoinReadToDue) {
    wake = *due;
  }
  m_left_to_ingest_from = wake;
  if (!task_ticks && (m_playout->end() != OutputEnd::running ||
                      m_playout->next_wake(now, wake) < m_sleeping_until)) {
    PlayoutWake::instance().notify();
  }
  return wake;
}

void PlayoutTask::ingest_waits() {
  if (m_left_to_ingest_from.exchange(Instant::max()) != Instant::max()) {
    PlayoutWake::instance().notify();
  }
}

void PlayoutTask::run() {
  platform::name_this_thread("playout " + m_playout->input());
  platform::use_precise_timers_on_this_thread();
  PlayoutWake& wake = PlayoutWake::instance();
  {
    std::lock_guard lock(m_tick_mutex);
    m_playout->start(Clock::now());
  }
  while (!m_stop) {
    // Read before the tick: a wake-up that comes while it runs is not lost.
    const uint64_t seen = wake.generation();
    std::unique_lock lock(m_tick_mutex);
    m_playout->tick(Clock::now());
    if (m_playout->end() != OutputEnd::running) {
      SinkList sinks = m_playout->take_sinks();
      const bool finished = m_playout->end() == OutputEnd::finished;
      lock.unlock();
      if (finished) finish_cleanly(std::move(sinks), m_stop);
      m_done = true;
      return;
    }
    const Instant until = m_playout->next_wake(Clock::now(), m_left_to_ingest_from);
    m_sleeping_until = until;
    lock.unlock();
    wake.wait_until(until, seen);
  }
}

}  // namespace vornell

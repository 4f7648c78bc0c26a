#include "rtmp_engine/playout_task.h"

namespace vornell {

PlayoutTask::PlayoutTask(std::string input, SharedState& state, TagChannel& channel,
                         std::unique_ptr<Reconciler> reconciler)
    : m_reconciler(std::move(reconciler)),
      m_playout(std::make_unique<Playout>(std::move(input), state, channel, *m_reconciler)),
      m_thread([this] { run(); }) {}

PlayoutTask::~PlayoutTask() {
  stop();
}

void PlayoutTask::stop() {
  m_stop = true;
  if (m_thread.joinable()) m_thread.join();
  m_playout.reset();
}

void PlayoutTask::run() {
  Instant next = Clock::now();
  m_playout->start(next);
  while (!m_stop) {
    m_playout->tick(Clock::now());
    next += Playout::kTickPeriod;
    std::this_thread::sleep_until(next);
  }
}

}  // namespace vornell

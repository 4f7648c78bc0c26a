/*
 * One worker thread drains a queue that other threads fill; the mutex guards the tasks and the
 * stop flag, and the condition variable wakes the worker.
 */
#include "shell/work_queue.h"

#include "platform/thread_name.h"

namespace vornell {

SerialQueue::SerialQueue(std::string name)
    : m_thread([this, name = std::move(name)] {
        platform::name_this_thread(name);
        run();
      }) {}

SerialQueue::~SerialQueue() {
  {
    std::lock_guard lock(m_mutex);
    m_stopping = true;
    m_tasks.clear();
  }
  m_wake.notify_all();
  m_thread.join();
}

void SerialQueue::post(std::function<void()> task) {
  {
    std::lock_guard lock(m_mutex);
    m_tasks.push_back(std::move(task));
  }
  m_wake.notify_one();
}

void SerialQueue::run() {
  while (true) {
    std::function<void()> task;
    {
      std::unique_lock lock(m_mutex);
      m_wake.wait(lock, [this] { return m_stopping || !m_tasks.empty(); });
      if (m_stopping) return;
      task = std::move(m_tasks.front());
      m_tasks.pop_front();
    }
    // Runs with the mutex released, so a task may itself post to this queue.
    task();
  }
}

}  // namespace vornell

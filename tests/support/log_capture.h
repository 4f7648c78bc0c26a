/*
 * Registers a log sink for as long as the object lives and copies each line under a mutex, so
 * other threads may log while a test reads. The readers return copies taken under the same lock.
 */
#pragma once
// Collects the program's log lines for the duration of a test.

#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"

namespace vornell::testing {

class LogCapture {
 public:
  struct Line {
    LogStream stream;
    std::string text;
  };

  LogCapture() {
    set_log_sink([this](LogStream s, const std::string& text) {
      std::lock_guard lock(m_mutex);
      m_lines.push_back({s, text});
    });
  }
  // The sink holds `this`, so it is taken out before the members go.
  ~LogCapture() { set_log_sink(nullptr); }

  std::vector<std::string> texts() const {
    std::lock_guard lock(m_mutex);
    std::vector<std::string> out;
    for (const auto& l : m_lines) out.push_back(l.text);
    return out;
  }
  std::vector<Line> lines() const {
    std::lock_guard lock(m_mutex);
    return m_lines;
  }
  void clear() {
    std::lock_guard lock(m_mutex);
    m_lines.clear();
  }

 private:
  mutable std::mutex m_mutex;
  std::vector<Line> m_lines;
};

}  // namespace vornell::testing

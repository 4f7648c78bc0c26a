// What the child-process handle does alike on every OS; starting, ending and waiting are the
// backends' (linux/process_linux.cpp, windows/process_windows.cpp).

#include <utility>

#include "platform/process.h"

namespace vornell::platform {

Process::Process(Process&& other) noexcept {
  *this = std::move(other);
}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    reset();
    m_pid = std::exchange(other.m_pid, -1);
    m_stdin = std::exchange(other.m_stdin, -1);
    m_stdout = std::exchange(other.m_stdout, -1);
    m_stderr = std::exchange(other.m_stderr, -1);
    m_reaped = std::exchange(other.m_reaped, false);
    // Windows names a child by its process handle (a pid may be reused); Linux leaves it null.
    m_handle = std::exchange(other.m_handle, nullptr);
  }
  return *this;
}

}  // namespace vornell::platform

#include "platform/pipe_io.h"

#include <algorithm>
#include <cstring>

namespace vornell::platform {

size_t FdReader::read_some(std::span<uint8_t> out) {
  if (out.empty()) return 0;
  if (m_begin == m_end) {
    // Large reads bypass the buffer: the payload lands in the tag's own allocation.
    bool direct = out.size() >= m_buffer.size();
    uint8_t* target = direct ? out.data() : m_buffer.data();
    size_t capacity = direct ? out.size() : m_buffer.size();
    if (m_before_waiting && !ready_in_os()) m_before_waiting();
    size_t n = read_from_os(target, capacity);
    if (n == 0) return 0;
    if (direct) return n;
    m_begin = 0;
    m_end = n;
  }
  size_t n = std::min(out.size(), m_end - m_begin);
  std::memcpy(out.data(), m_buffer.data() + m_begin, n);
  m_begin += n;
  return n;
}

}  // namespace vornell::platform

/*
 * Moves bytes through pipe descriptors with plain read and writev calls, repeating those a signal
 * interrupts. A full or empty nonblocking pipe is told apart from a failure in write_some and
 * read_available, while read_from_os folds end, error and no data into 0.
 */
#include "platform/pipe_io.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace vornell::platform {

bool FdReader::ready_in_os() const {
  pollfd ready{m_fd, POLLIN, 0};
  return ::poll(&ready, 1, 0) != 0;  // an end (POLLHUP) or an error counts: the read returns
}

size_t FdReader::read_from_os(uint8_t* target, size_t capacity) {
  ssize_t n;
  do {
    n = ::read(m_fd, target, capacity);
  } while (n < 0 && errno == EINTR);
  return n > 0 ? static_cast<size_t>(n) : 0;
}

WriteResult FdWriter::write_some(std::span<const std::span<const uint8_t>> buffers) {
  iovec iov[IOV_MAX];
  int count = 0;
  for (auto b : buffers) {
    if (count == IOV_MAX) break;
    if (b.empty()) continue;
    iov[count++] = {const_cast<uint8_t*>(b.data()), b.size()};
  }
  // Nothing to send is neither an end nor a failure; a writev without buffers would land in the
  // failed branch below.
  if (count == 0) return {WriteResult::Kind::would_block, 0, {}};
  ssize_t n;
  do {
    n = ::writev(m_fd, iov, count);
  } while (n < 0 && errno == EINTR);
  if (n > 0) return {WriteResult::Kind::wrote, static_cast<size_t>(n), {}};
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    return {WriteResult::Kind::would_block, 0, {}};
  }
  return {WriteResult::Kind::failed, 0, n == 0 ? "write accepted no bytes" : std::strerror(errno)};
}

// Three outcomes: a count above 0 is data, 0 means nothing yet on a nonblocking descriptor, and no
// value means end, error or nowhere to read into.
std::optional<size_t> read_available(int fd, std::span<uint8_t> out) {
  if (fd < 0 || out.empty()) return std::nullopt;
  ssize_t n;
  do {
    n = ::read(fd, out.data(), out.size());
  } while (n < 0 && errno == EINTR);
  if (n > 0) return static_cast<size_t>(n);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return size_t{0};
  return std::nullopt;
}

void grow_pipe(int fd, size_t bytes) {
  ::fcntl(fd, F_SETPIPE_SZ, static_cast<int>(bytes));
}

void ignore_broken_pipe_signal() {
  ::signal(SIGPIPE, SIG_IGN);
}

}  // namespace vornell::platform

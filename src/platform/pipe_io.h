#pragma once
// Reading and writing the pipes of child processes.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "platform/byte_stream.h"

namespace vornell::platform {

// Blocking reads from a file descriptor through a buffer: small header reads cost no system call,
// payloads larger than the buffer go straight into their destination.
class FdReader : public ByteReader {
 public:
  explicit FdReader(int fd, size_t buffer_size = 64 * 1024) : m_fd(fd), m_buffer(buffer_size) {}
  size_t read_some(std::span<uint8_t> out) override;
  // Bytes read from the descriptor and not yet taken: 0 when the next read_some() asks the OS.
  size_t buffered() const { return m_end - m_begin; }
  // Whether a read_some() would return at once: bytes are buffered or waiting in the descriptor,
  // or the stream has ended.
  bool ready() const { return buffered() > 0 || ready_in_os(); }
  // Runs `before_waiting` before a read that finds nothing waiting in the descriptor and so may
  // block; costs a readiness check per read from the OS.
  void set_wait_hook(std::function<void()> before_waiting) {
    m_before_waiting = std::move(before_waiting);
  }

 private:
  // The backend's part: whether a read would return at once, and one blocking read (0 at the end
  // of the stream or on an error).
  bool ready_in_os() const;
  size_t read_from_os(uint8_t* target, size_t capacity);

  int m_fd;
  std::function<void()> m_before_waiting;
  std::vector<uint8_t> m_buffer;
  size_t m_begin = 0;
  size_t m_end = 0;
};

// Gathered writes to a non-blocking file descriptor: a full pipe reports would_block, a closed one
// (EPIPE) or any other error reports failed.
class FdWriter : public ByteWriter {
 public:
  explicit FdWriter(int fd) : m_fd(fd) {}
  WriteResult write_some(std::span<const std::span<const uint8_t>> buffers) override;

 private:
  int m_fd;
};

// Reads what is waiting in a non-blocking descriptor: the byte count (0 when nothing is waiting),
// or nullopt once the stream has ended or failed.
std::optional<size_t> read_available(int fd, std::span<uint8_t> out);

// Grows a pipe's kernel buffer (best effort) so that bursts wait in the kernel, not in our backlog.
void grow_pipe(int fd, size_t bytes);

// A write to a pipe whose reader has gone must fail with EPIPE instead of killing the program.
void ignore_broken_pipe_signal();

}  // namespace vornell::platform

// Pipe I/O on Windows: the descriptors are C runtime descriptors over pipe handles (process
// backend), read and written through the handles themselves.

#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cstring>

#include "platform/pipe_io.h"
#include "platform/windows/win_text.h"

namespace vornell::platform {
namespace {

HANDLE handle_of(int fd) {
  return fd < 0 ? INVALID_HANDLE_VALUE : reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
}

// One write never asks for more than this: a "no wait" pipe takes a write whole or not at all
// when it is larger than the free space, and a smaller piece fits sooner.
constexpr DWORD kWritePiece = 64 * 1024;

// Blocking read of at most `capacity` bytes; 0 at the end of the stream or on an error.
size_t read_handle(HANDLE h, uint8_t* target, size_t capacity) {
  DWORD n = 0;
  DWORD want = static_cast<DWORD>(std::min<size_t>(capacity, 1u << 30));
  if (!::ReadFile(h, target, want, &n, nullptr)) return 0;  // ERROR_BROKEN_PIPE: writer gone
  return n;
}

}  // namespace

bool FdReader::ready_in_os() const {
  DWORD waiting = 0;
  // A pipe whose writer has gone fails the peek: a read sees the end at once.
  return !::PeekNamedPipe(handle_of(m_fd), nullptr, 0, nullptr, &waiting, nullptr) || waiting > 0;
}

size_t FdReader::read_from_os(uint8_t* target, size_t capacity) {
  return read_handle(handle_of(m_fd), target, capacity);
}

WriteResult FdWriter::write_some(std::span<const std::span<const uint8_t>> buffers) {
  HANDLE h = handle_of(m_fd);
  if (h == INVALID_HANDLE_VALUE) return {WriteResult::Kind::failed, 0, "not an open descriptor"};
  // No gathered write for pipes: the buffers go one piece at a time until the pipe is full.
  size_t total = 0;
  for (auto b : buffers) {
    while (!b.empty()) {
      DWORD want = static_cast<DWORD>(std::min<size_t>(b.size(), kWritePiece));
      DWORD n = 0;
      if (!::WriteFile(h, b.data(), want, &n, nullptr)) {
        DWORD code = ::GetLastError();
        if (total > 0) return {WriteResult::Kind::wrote, total, {}};
        return {WriteResult::Kind::failed, 0, win::error_text("write", code)};
      }
      total += n;
      if (n < want) {
        return total > 0 ? WriteResult{WriteResult::Kind::wrote, total, {}}
                         : WriteResult{WriteResult::Kind::would_block, 0, {}};
      }
      b = b.subspan(n);
    }
  }
  if (total == 0) return {WriteResult::Kind::would_block, 0, {}};
  return {WriteResult::Kind::wrote, total, {}};
}

std::optional<size_t> read_available(int fd, std::span<uint8_t> out) {
  if (fd < 0 || out.empty()) return std::nullopt;
  HANDLE h = handle_of(fd);
  DWORD waiting = 0;
  // Fails once the writer has gone and everything was read (ERROR_BROKEN_PIPE).
  if (!::PeekNamedPipe(h, nullptr, 0, nullptr, &waiting, nullptr)) return std::nullopt;
  if (waiting == 0) return size_t{0};
  size_t n = read_handle(h, out.data(), std::min<size_t>(out.size(), waiting));
  if (n == 0) return std::nullopt;
  return n;
}

void grow_pipe(int, size_t) {
  // A Windows pipe's buffer is fixed when it is created: the process backend creates the
  // children's stdin pipes at the size the engine asks for here.
}

void ignore_broken_pipe_signal() {
  // There is no SIGPIPE: a write to a pipe without a reader fails with ERROR_NO_DATA.
}

}  // namespace vornell::platform

#pragma once
// For a freshly forked child, before exec: everything above standard error becomes close-on-exec,
// so descriptors that a library opened without that flag, or that another thread opened between
// the opening and the marking, never reach the program we start. Async-signal-safe.

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace vornell::platform {

inline void close_inherited_descriptors() {
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  // Kernels before 5.11: one descriptor at a time, up to the limit.
  long limit = ::sysconf(_SC_OPEN_MAX);
  if (limit < 0 || limit > (1L << 20)) limit = 1L << 20;
  for (int fd = 3; fd < limit; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

}  // namespace vornell::platform

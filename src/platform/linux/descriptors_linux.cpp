/*
 * Sets close-on-exec on descriptors and address reuse on listening sockets, narrowing the portable
 * handle type to an int descriptor.
 */
#include "platform/descriptors.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace vornell::platform {

bool set_close_on_exec(std::intptr_t descriptor) {
  const int fd = static_cast<int>(descriptor);
  int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0) return false;
  if (flags & FD_CLOEXEC) return true;
  return ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

// Call it before bind, which is when SO_REUSEADDR counts: connections lingering in TIME_WAIT then
// don't block the port.
Result<void> prepare_listening_socket(std::intptr_t socket) {
  const int on = 1;
  if (::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    return Error{std::string("SO_REUSEADDR: ") + std::strerror(errno)};
  }
  return ok();
}

}  // namespace vornell::platform

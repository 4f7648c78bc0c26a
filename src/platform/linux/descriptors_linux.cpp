#include "platform/descriptors.h"

#include <fcntl.h>

namespace vornell::platform {

bool set_close_on_exec(std::intptr_t descriptor) {
  const int fd = static_cast<int>(descriptor);
  int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0) return false;
  if (flags & FD_CLOEXEC) return true;
  return ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

}  // namespace vornell::platform

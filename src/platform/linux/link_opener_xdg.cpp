#include "platform/link_opener.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/linux/child_descriptors.h"

namespace vornell::platform {

std::optional<std::string> open_with_default_handler(const std::string& address) {
  // Reports an exec failure from the grandchild; close-on-exec, so a successful exec closes it.
  int status_pipe[2];
  if (::pipe2(status_pipe, O_CLOEXEC) != 0) return std::string("pipe: ") + std::strerror(errno);

  const char* argv[] = {"xdg-open", address.c_str(), nullptr};
  pid_t middle = ::fork();
  if (middle < 0) {
    int err = errno;
    ::close(status_pipe[0]);
    ::close(status_pipe[1]);
    return std::string("fork: ") + std::strerror(err);
  }
  if (middle == 0) {
    // The intermediate child starts the handler and leaves at once, so the handler is adopted by
    // init: nobody has to reap it, and it keeps running when we end (the browser it may start
    // must not die with us). Only async-signal-safe calls from here on.
    ::setsid();
    pid_t handler = ::fork();
    if (handler < 0) {
      int err = errno;
      ::write(status_pipe[1], &err, sizeof err);
      ::_exit(127);
    }
    if (handler == 0) {
      int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
      if (devnull >= 0) {
        ::dup2(devnull, 0);
        ::dup2(devnull, 1);
      }
      // The browser it may start lives on after us: it must not keep port 3000 or a pipe of ours.
      close_inherited_descriptors();
      ::signal(SIGPIPE, SIG_DFL);
      ::execvp(argv[0], const_cast<char* const*>(argv));
      int err = errno;
      ::write(status_pipe[1], &err, sizeof err);
      ::_exit(127);
    }
    ::_exit(0);
  }

  ::close(status_pipe[1]);
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(status_pipe[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  ::close(status_pipe[0]);
  while (::waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
  }
  if (n == sizeof child_errno) return std::string("xdg-open: ") + std::strerror(child_errno);
  return std::nullopt;
}

}  // namespace vornell::platform

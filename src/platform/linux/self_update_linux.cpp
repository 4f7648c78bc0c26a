#include "platform/self_update.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/files.h"

namespace vornell::platform {
namespace {

std::string errno_text(const char* step, int error = errno) {
  return std::string(step) + ": " + std::strerror(error);
}

}  // namespace

std::optional<std::string> replace_executable(const std::filesystem::path& executable,
                                              std::string_view bytes) {
  // Keep the old program's permissions (who may run it), without set-id bits.
  unsigned mode = 0755;
  struct stat old {};
  if (::stat(executable.c_str(), &old) == 0) mode = (old.st_mode & 0777) | S_IRWXU;
  return write_file_atomically(executable, bytes, mode);
}

std::optional<std::string> start_detached(const std::filesystem::path& program) {
  std::string path = program.string();
  char* argv[] = {path.data(), nullptr};

  // The grandchild reports a failed exec through this pipe; a successful exec closes it empty.
  int status[2];
  if (::pipe2(status, O_CLOEXEC) != 0) return errno_text("pipe");

  pid_t child = ::fork();
  if (child < 0) {
    int e = errno;
    ::close(status[0]);
    ::close(status[1]);
    return errno_text("fork", e);
  }
  if (child == 0) {
    // Only async-signal-safe calls from here on: the parent has other threads.
    ::setsid();
    pid_t grandchild = ::fork();
    if (grandchild != 0) ::_exit(grandchild < 0 ? 1 : 0);
    // Sockets and pipes of ours (the API port, FFmpeg pipes) must not live on in the new program.
    ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    int null_fd = ::open("/dev/null", O_RDONLY);
    if (null_fd >= 0) {
      ::dup2(null_fd, STDIN_FILENO);
      if (null_fd != STDIN_FILENO) ::close(null_fd);
    }
    ::execv(argv[0], argv);
    int e = errno;
    ssize_t ignored = ::write(status[1], &e, sizeof e);
    (void)ignored;
    ::_exit(127);
  }

  ::close(status[1]);
  int child_status = 0;
  while (::waitpid(child, &child_status, 0) < 0 && errno == EINTR) {
  }
  int exec_error = 0;
  ssize_t n;
  do {
    n = ::read(status[0], &exec_error, sizeof exec_error);
  } while (n < 0 && errno == EINTR);
  ::close(status[0]);
  if (!WIFEXITED(child_status) || WEXITSTATUS(child_status) != 0) return "fork: failed";
  if (n == static_cast<ssize_t>(sizeof exec_error)) return errno_text("exec", exec_error);
  return std::nullopt;
}

}  // namespace vornell::platform

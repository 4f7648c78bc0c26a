/*
 * Starts child programs with fork and exec and owns them until they are reaped. spawn makes the
 * requested pipes, waits on a status pipe until the exec has succeeded or failed, and hands the
 * parent's pipe ends and the pid to a Process. Destroying that object closes its pipes, then kills
 * and reaps the child. A shared reaped flag keeps wait, running and kill from using a pid the
 * kernel may have given to another process.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include "platform/linux/child_descriptors.h"
#include "platform/paths.h"

namespace vornell::platform {
namespace {

// Resetting to -1 makes a second close harmless; a stale number could by then belong to another
// open file.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

std::optional<Process> Process::spawn(const ProcessOptions& options, std::string* error) {
  int in_pipe[2] = {-1, -1};
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  // Reports exec failures from the child: close-on-exec, so a successful exec closes it unread.
  int status_pipe[2] = {-1, -1};
  // Reads errno before closing anything, as close may change it. Pipes not yet made are still -1
  // and are skipped, so it serves every step.
  auto fail = [&](const char* step) -> std::optional<Process> {
    if (error) *error = std::string(step) + ": " + std::strerror(errno);
    for (int* fd : {&in_pipe[0], &in_pipe[1], &out_pipe[0], &out_pipe[1], &err_pipe[0],
                    &err_pipe[1], &status_pipe[0], &status_pipe[1]}) {
      close_fd(*fd);
    }
    return std::nullopt;
  };
  if (options.pipe_stdin && ::pipe2(in_pipe, O_CLOEXEC) != 0) return fail("pipe");
  if (options.pipe_stdout && ::pipe2(out_pipe, O_CLOEXEC) != 0) return fail("pipe");
  // Best effort, as a pipe beyond the user's limit (/proc/sys/fs/pipe-max-size) is refused.
  if (options.pipe_stdout && options.stdout_pipe_bytes > 0) {
    ::fcntl(out_pipe[0], F_SETPIPE_SZ, static_cast<int>(options.stdout_pipe_bytes));
  }
  if (options.pipe_stderr && ::pipe2(err_pipe, O_CLOEXEC) != 0) return fail("pipe");
  if (::pipe2(status_pipe, O_CLOEXEC) != 0) return fail("pipe");

  // The argument list is built before the fork because the child must not allocate memory. argv
  // points into argv_storage, so the strings must stay untouched until the exec.
  std::vector<std::string> argv_storage;
  argv_storage.push_back(options.program);
  argv_storage.insert(argv_storage.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_storage) argv.push_back(a.data());
  argv.push_back(nullptr);

  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) return fail("fork");
  if (pid == 0) {
    // Child: only async-signal-safe calls from here on.
    if (options.die_with_parent) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);  // the parent died before prctl took effect
    }
    int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    // Never our own standard input (a terminal, a parent's pipe): FFmpeg reads commands from it.
    ::dup2(options.pipe_stdin ? in_pipe[0] : devnull, 0);
    ::dup2(options.pipe_stdout ? out_pipe[1] : devnull, 1);
    ::dup2(options.pipe_stderr ? err_pipe[1] : devnull, 2);
    close_inherited_descriptors();
    ::signal(SIGPIPE, SIG_DFL);
    ::execvp(argv[0], argv.data());
    int err = errno;
    ::write(status_pipe[1], &err, sizeof err);
    ::_exit(127);
  }

  // The parent's write end must go first, or the read below would never see the end of the pipe. A
  // successful exec then reads as 0 bytes, a failed one as a whole errno value.
  close_fd(status_pipe[1]);
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(status_pipe[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  close_fd(status_pipe[0]);
  if (n == sizeof child_errno) {
    ::waitpid(pid, nullptr, 0);
    // fail takes its text from errno, which here must be the child's error and not one left by
    // waitpid.
    errno = child_errno;
    return fail("exec");
  }

  Process p;
  p.m_pid = pid;
  if (options.pipe_stdin) {
    close_fd(in_pipe[0]);
    p.m_stdin = in_pipe[1];
    if (options.stdin_nonblocking) {
      ::fcntl(p.m_stdin, F_SETFL, ::fcntl(p.m_stdin, F_GETFL) | O_NONBLOCK);
    }
  }
  if (options.pipe_stdout) {
    close_fd(out_pipe[1]);
    p.m_stdout = out_pipe[0];
  }
  if (options.pipe_stderr) {
    // While the parent kept this write end open, reading the child's output would never reach its
    // end.
    close_fd(err_pipe[1]);
    p.m_stderr = err_pipe[0];
    if (options.stderr_nonblocking) {
      ::fcntl(p.m_stderr, F_SETFL, ::fcntl(p.m_stderr, F_GETFL) | O_NONBLOCK);
    }
  }
  return p;
}

Process::~Process() {
  reset();
}

void Process::reset() {
  close_stdin();
  close_fd(m_stdout);
  close_fd(m_stderr);
  if (m_pid > 0) {
    kill();
    wait();  // SIGKILL ends it promptly; reaping avoids zombies
  }
  m_pid = -1;
}

void Process::close_stdin() {
  close_fd(m_stdin);
}

void Process::kill() {
  if (m_pid > 0 && !m_reaped) ::kill(m_pid, SIGKILL);
}

// Returns the raw waitpid status, not the exit code: an exit with 1 gives 256, to be decoded with
// WIFEXITED and WEXITSTATUS. Without a child, or once it is reaped, the result is -1.
int Process::wait() {
  if (m_pid <= 0 || m_reaped) return -1;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(m_pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  m_reaped = true;
  return r == m_pid ? status : -1;
}

// Asks without blocking, and reaps a child that has ended. Its status is dropped then, so a later
// wait returns -1; call wait instead where the exit code matters.
bool Process::running() {
  if (m_pid <= 0 || m_reaped) return false;
  int status = 0;
  pid_t r = ::waitpid(m_pid, &status, WNOHANG);
  if (r == m_pid) {
    m_reaped = true;
    return false;
  }
  return r == 0;
}

// The guard matters: kill treats 0 as our own process group and -1 as every process we may signal.
void kill_child(int pid) {
  if (pid > 0) ::kill(pid, SIGKILL);
}

std::string resolve_bundled_program(const std::string& name) {
  if (auto dir = executable_dir()) {
    // For a program in /usr/bin the first candidate is /usr/bin/../lib/vornell/name, returned as
    // /usr/lib/vornell/name. When neither file exists the bare name goes back, and execvp searches
    // PATH for it.
    for (const auto& candidate : {*dir / ".." / "lib" / "vornell" / name, *dir / name}) {
      std::error_code ec;
      if (std::filesystem::is_regular_file(candidate, ec)) {
        return candidate.lexically_normal().string();
      }
    }
  }
  return name;
}

}  // namespace vornell::platform

#pragma once
// Child processes: started with piped standard streams, owned by a move-only handle that kills the
// child when dropped. A child also dies with us if we crash, so no FFmpeg outlives the program and
// keeps port 1935 or keeps pushing.

#include <optional>
#include <string>
#include <vector>

namespace vornell::platform {

struct ProcessOptions {
  std::string program;            // a path, or a bare name looked up on PATH
  std::vector<std::string> args;  // without the program name
  bool pipe_stdin = false;        // else /dev/null, never our own standard input
  bool pipe_stdout = false;       // else discarded
  bool pipe_stderr = false;       // else discarded
  // Room in the stdout pipe, in bytes (0: the system's default). Windows fixes a pipe's buffer when
  // it creates it, so it is asked for here rather than grown afterwards.
  size_t stdout_pipe_bytes = 0;
  bool stderr_nonblocking = false;  // our end of the stderr pipe never blocks
  bool stdin_nonblocking = false;   // our end of the stdin pipe never blocks
  // The child gets SIGKILL when the thread that started it ends (so also when we crash); on
  // Windows it is in a job that ends it when this process ends. Turn off for detached helpers
  // such as a URL opener started from a short-lived thread.
  bool die_with_parent = true;
};

class Process {
 public:
  // Starts the child; on failure returns nullopt and the OS error text in `error`.
  static std::optional<Process> spawn(const ProcessOptions& options, std::string* error);

  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  ~Process();

  int pid() const { return m_pid; }
  // Our ends of the pipes, or -1.
  int stdin_fd() const { return m_stdin; }
  int stdout_fd() const { return m_stdout; }
  int stderr_fd() const { return m_stderr; }

  // Closes our end of the child's stdin (the child sees end of input).
  void close_stdin();
  // SIGKILL (Windows: TerminateProcess, exit code 1); safe to call more than once.
  void kill();
  // Waits for the child to end; returns its exit status as waitpid reports it (Windows: its exit
  // code), or -1.
  int wait();
  // True while the child has not ended (reaps it if it has).
  bool running();

 private:
  Process() = default;
  void reset();

  int m_pid = -1;
  int m_stdin = -1;
  int m_stdout = -1;
  int m_stderr = -1;
  bool m_reaped = false;
  // The system's own handle on the child where pids alone cannot name it safely (Windows: a
  // process handle, so that a pid reused after the child's end never reaches another process).
  void* m_handle = nullptr;
};

// SIGKILL to a child we started, from another thread than its owner (to unblock a reader).
void kill_child(int pid);

// A program shipped with ours (FFmpeg) if it is there, else the bare name (looked up on PATH).
// Windows: beside our executable, and the name gets ".exe" when it has no extension. Linux: in the
// package's own folder, lib/vornell beside the bin folder we run from (/usr/lib/vornell for
// /usr/bin/vornell), else beside our executable.
std::string resolve_bundled_program(const std::string& name);

}  // namespace vornell::platform

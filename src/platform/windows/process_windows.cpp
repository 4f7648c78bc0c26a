// Child processes on Windows. Our ends of the pipes are C runtime descriptors over the pipe
// handles, so the engine's descriptor-based readers and writers work unchanged. Children that must
// die with us run in one job object that kills its processes when its last handle closes: the
// program holds that handle until the system closes it at our end, however we end (so also when we
// crash), and no FFmpeg outlives us with port 1935 or a push.

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <filesystem>
#include <mutex>
#include <utility>

#include "platform/paths.h"
#include "platform/process.h"
#include "platform/windows/child_process.h"
#include "platform/windows/win_text.h"

namespace vornell::platform {
namespace {

// The pipes' buffer size: what bursts of the stream can wait in the system. The pushers' stdin
// wants a megabyte (the engine's grow_pipe figure), which CreatePipe can only give at creation;
// stdout is as large as the caller asks (ProcessOptions::stdout_pipe_bytes), else this default.
constexpr DWORD kStdinPipeBytes = 1024 * 1024;
constexpr DWORD kOutputPipeBytes = 64 * 1024;

HANDLE children_job() {
  static HANDLE job = [] {
    HANDLE h = ::CreateJobObjectW(nullptr, nullptr);
    if (h != nullptr) {
      JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
      limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
      ::SetInformationJobObject(h, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    }
    return h;  // never closed: the system closes it when we end, which ends the children
  }();
  return job;
}

HANDLE open_null_device() {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  return ::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       &inheritable, OPEN_EXISTING, 0, nullptr);
}

struct Pipe {
  win::Handle ours;
  win::Handle theirs;  // inheritable
};

// `child_reads`: the child reads (its stdin) and we write, else the other way round.
bool make_pipe(Pipe& pipe, bool child_reads, DWORD size) {
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (!::CreatePipe(&read_end, &write_end, nullptr, size)) return false;
  pipe.ours.reset(child_reads ? write_end : read_end);
  pipe.theirs.reset(child_reads ? read_end : write_end);
  return ::SetHandleInformation(pipe.theirs.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT) != 0;
}

int to_descriptor(win::Handle& handle, int flags) {
  int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle.get()), flags | _O_BINARY);
  if (fd >= 0) handle.release();  // the descriptor owns it now
  return fd;
}

// Our end of the child's stdin in "no wait" mode: a write to a full pipe returns at once, having
// written nothing, instead of holding the playout thread.
void set_no_wait(HANDLE pipe) {
  DWORD mode = PIPE_READMODE_BYTE | PIPE_NOWAIT;
  ::SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr);
}

void close_fd(int& fd) {
  if (fd >= 0) ::_close(fd);
  fd = -1;
}

}  // namespace

std::optional<Process> Process::spawn(const ProcessOptions& options, std::string* error) {
  auto fail = [&](std::string text) -> std::optional<Process> {
    if (error) *error = std::move(text);
    return std::nullopt;
  };
  Pipe in_pipe, out_pipe, err_pipe;
  if (options.pipe_stdin && !make_pipe(in_pipe, true, kStdinPipeBytes))
    return fail(win::error_text("pipe"));
  const DWORD stdout_bytes = options.stdout_pipe_bytes > 0
                                 ? static_cast<DWORD>(options.stdout_pipe_bytes)
                                 : kOutputPipeBytes;
  if (options.pipe_stdout && !make_pipe(out_pipe, false, stdout_bytes)) {
    return fail(win::error_text("pipe"));
  }
  if (options.pipe_stderr && !make_pipe(err_pipe, false, kOutputPipeBytes)) {
    return fail(win::error_text("pipe"));
  }
  // Never our own standard input (a console, a parent's pipe): FFmpeg reads commands from it.
  win::Handle null_device(open_null_device());
  if (!null_device) return fail(win::error_text("open NUL"));

  win::ChildStart start;
  start.command_line = win::command_line(options.program, options.args);
  start.std_in = options.pipe_stdin ? in_pipe.theirs.get() : null_device.get();
  start.std_out = options.pipe_stdout ? out_pipe.theirs.get() : null_device.get();
  start.std_err = options.pipe_stderr ? err_pipe.theirs.get() : null_device.get();
  // No console window; suspended until it is in the job, so that not one instruction of it runs
  // outside.
  start.flags = CREATE_NO_WINDOW | (options.die_with_parent ? CREATE_SUSPENDED : 0);
  auto created = win::create_child(std::move(start), error);
  if (!created) return std::nullopt;
  win::Handle thread(created->hThread);
  win::Handle process(created->hProcess);
  if (options.die_with_parent) {
    // Where the job cannot be had (we run inside a job of someone else's that forbids ours), the
    // child still runs: its owner ends it when it drops it; only a crash of ours would leave it
    // behind, and a stream that never starts would be worse.
    if (HANDLE job = children_job(); job != nullptr) ::AssignProcessToJobObject(job, process.get());
    ::ResumeThread(thread.get());
  }

  Process p;
  p.m_pid = static_cast<int>(created->dwProcessId);
  p.m_handle = process.release();
  if (options.pipe_stdin) {
    if (options.stdin_nonblocking) set_no_wait(in_pipe.ours.get());
    p.m_stdin = to_descriptor(in_pipe.ours, _O_WRONLY);
  }
  if (options.pipe_stdout) p.m_stdout = to_descriptor(out_pipe.ours, _O_RDONLY);
  // Reads of stderr never block on Windows either: read_available() looks before it reads.
  if (options.pipe_stderr) p.m_stderr = to_descriptor(err_pipe.ours, _O_RDONLY);
  return p;
}

Process::~Process() {
  reset();
}

void Process::reset() {
  // A pusher sees the end of its input first; then it is ended, as on every platform.
  close_stdin();
  close_fd(m_stdout);
  close_fd(m_stderr);
  if (m_handle != nullptr) {
    kill();
    wait();
    ::CloseHandle(static_cast<HANDLE>(m_handle));
  }
  m_handle = nullptr;
  m_pid = -1;
}

void Process::close_stdin() {
  close_fd(m_stdin);
}

void Process::kill() {
  if (m_handle != nullptr && !m_reaped) ::TerminateProcess(static_cast<HANDLE>(m_handle), 1);
}

int Process::wait() {
  if (m_handle == nullptr || m_reaped) return -1;
  HANDLE h = static_cast<HANDLE>(m_handle);
  if (::WaitForSingleObject(h, INFINITE) != WAIT_OBJECT_0) return -1;
  m_reaped = true;
  DWORD code = 0;
  return ::GetExitCodeProcess(h, &code) ? static_cast<int>(code) : -1;
}

bool Process::running() {
  if (m_handle == nullptr || m_reaped) return false;
  if (::WaitForSingleObject(static_cast<HANDLE>(m_handle), 0) == WAIT_OBJECT_0) {
    m_reaped = true;
    return false;
  }
  return true;
}

void kill_child(int pid) {
  if (pid <= 0) return;
  HANDLE h = ::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return;
  ::TerminateProcess(h, 1);
  ::CloseHandle(h);
}

std::string resolve_bundled_program(const std::string& name) {
  // The programs we start are ".exe" files: "ffmpeg" is "ffmpeg.exe" beside us, else that file
  // name, which CreateProcessW looks for on PATH.
  std::filesystem::path file = win::widen(name);
  if (!file.has_extension()) file += L".exe";
  if (auto dir = executable_dir()) {
    std::error_code ec;
    auto candidate = *dir / file;
    if (std::filesystem::is_regular_file(candidate, ec)) return win::narrow(candidate.wstring());
  }
  return win::narrow(file.wstring());
}

}  // namespace vornell::platform

#include "platform/instance_lock.h"

#include <windows.h>

#include <sddl.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "platform/windows/win_text.h"

namespace vornell::platform {
namespace {

using std::chrono::steady_clock;
using win::Handle;

constexpr std::string_view kRequest = "show\n";
constexpr std::string_view kAnswer = "shown\n";
// How long the holder waits for a connected start to send its request (see the Linux backend).
constexpr DWORD kRequestWaitMs = 1000;
// While the holder's pipe does not exist yet (it is made right after the mutex), a start retries.
constexpr DWORD kPipeRetryMs = 50;
constexpr DWORD kPipeBuffer = 64;

std::wstring mutex_name(std::string_view name) {
  return win::widen("Local\\vornell-" + std::string(name));
}

// Pipe names are machine-wide; the session id keeps them as apart as the "Local\" mutexes.
std::wstring pipe_name(std::string_view name) {
  DWORD session = 0;
  ::ProcessIdToSessionId(::GetCurrentProcessId(), &session);
  return win::widen("\\\\.\\pipe\\vornell-" + std::string(name) + "-" + std::to_string(session));
}

DWORD remaining_ms(steady_clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_clock::now());
  return static_cast<DWORD>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

// A security descriptor that lets the current user, and nobody else, open the pipe (the default
// one lets every user read it). Freed with LocalFree.
Result<PSECURITY_DESCRIPTOR> own_user_only() {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) {
    return Error{win::error_text("OpenProcessToken")};
  }
  Handle token(raw);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  if (size == 0 || !::GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) {
    return Error{win::error_text("GetTokenInformation")};
  }
  LPWSTR sid = nullptr;
  if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &sid)) {
    return Error{win::error_text("ConvertSidToStringSid")};
  }
  const std::wstring sddl = L"D:P(A;;GA;;;" + std::wstring(sid) + L")";
  ::LocalFree(sid);
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                              &descriptor, nullptr)) {
    return Error{win::error_text("ConvertStringSecurityDescriptorToSecurityDescriptor")};
  }
  return descriptor;
}

// Waits for an overlapped operation that `started` (its call's return value): true once it
// completed, false when it failed, `stop` was set or `wait_ms` passed (the operation is then
// cancelled and finished before the OVERLAPPED goes away).
bool complete(HANDLE pipe, OVERLAPPED& op, BOOL started, HANDLE stop, DWORD wait_ms, DWORD* bytes) {
  if (!started) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_PIPE_CONNECTED) return true;  // a client came before ConnectNamedPipe
    if (error != ERROR_IO_PENDING) return false;
    HANDLE events[2] = {op.hEvent, stop};
    const DWORD count = stop ? 2 : 1;
    if (::WaitForMultipleObjects(count, events, FALSE, wait_ms) != WAIT_OBJECT_0) {
      ::CancelIo(pipe);
      ::GetOverlappedResult(pipe, &op, bytes, TRUE);
      return false;
    }
  }
  return ::GetOverlappedResult(pipe, &op, bytes, FALSE) != 0;
}

bool write_all(HANDLE pipe, std::string_view text, HANDLE stop, DWORD wait_ms) {
  Handle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  OVERLAPPED op{};
  op.hEvent = event.get();
  DWORD written = 0;
  const BOOL started =
      ::WriteFile(pipe, text.data(), static_cast<DWORD>(text.size()), nullptr, &op);
  return complete(pipe, op, started, stop, wait_ms, &written) && written == text.size();
}

// Reads until `wanted.size()` bytes came, the other side closed, or the wait ran out; whether
// what came is `wanted`.
bool read_exactly(HANDLE pipe, std::string_view wanted, HANDLE stop,
                  steady_clock::time_point deadline) {
  std::string got;
  char buffer[16];
  while (got.size() < wanted.size()) {
    Handle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    OVERLAPPED op{};
    op.hEvent = event.get();
    DWORD n = 0;
    const DWORD want = static_cast<DWORD>(std::min(sizeof buffer, wanted.size() - got.size()));
    const BOOL started = ::ReadFile(pipe, buffer, want, nullptr, &op);
    if (!complete(pipe, op, started, stop, remaining_ms(deadline), &n) || n == 0) return false;
    got.append(buffer, n);
  }
  return got == wanted;
}

class WindowsInstanceLock final : public InstanceLock {
 public:
  WindowsInstanceLock(Handle mutex, Handle pipe, Handle stop, PSECURITY_DESCRIPTOR descriptor,
                      std::function<void()> on_show)
      : m_mutex(std::move(mutex)),
        m_pipe(std::move(pipe)),
        m_stop(std::move(stop)),
        m_descriptor(descriptor),
        m_on_show(std::move(on_show)),
        m_thread([this] { serve(); }) {}

  ~WindowsInstanceLock() override {
    ::SetEvent(m_stop.get());
    m_thread.join();
    m_pipe.reset();
    m_mutex.reset();
    ::LocalFree(m_descriptor);
  }

 private:
  // One pipe instance, one start at a time; the others wait for it (WaitNamedPipe).
  void serve() {
    for (;;) {
      Handle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
      OVERLAPPED op{};
      op.hEvent = event.get();
      DWORD ignored = 0;
      const BOOL started = ::ConnectNamedPipe(m_pipe.get(), &op);
      const bool connected = complete(m_pipe.get(), op, started, m_stop.get(), INFINITE, &ignored);
      if (::WaitForSingleObject(m_stop.get(), 0) == WAIT_OBJECT_0) return;
      if (connected) {
        answer();
      } else {
        ::Sleep(kPipeRetryMs);  // a client that left at once, or a broken pipe: no busy loop
      }
      ::DisconnectNamedPipe(m_pipe.get());
    }
  }

  void answer() {
    const auto deadline = steady_clock::now() + std::chrono::milliseconds(kRequestWaitMs);
    if (!read_exactly(m_pipe.get(), kRequest, m_stop.get(), deadline)) return;
    if (m_on_show) m_on_show();
    write_all(m_pipe.get(), kAnswer, m_stop.get(), kRequestWaitMs);
    ::FlushFileBuffers(m_pipe.get());
  }

  Handle m_mutex;
  Handle m_pipe;
  Handle m_stop;
  PSECURITY_DESCRIPTOR m_descriptor;
  const std::function<void()> m_on_show;
  std::thread m_thread;  // last: it starts once everything above is set
};

}  // namespace

Result<std::unique_ptr<InstanceLock>> take_instance_lock(std::string_view name,
                                                         std::function<void()> on_show) {
  // Not inherited (no security attributes): an FFmpeg child must not keep the lock alive.
  Handle mutex(::CreateMutexW(nullptr, FALSE, mutex_name(name).c_str()));
  if (!mutex) return Error{win::error_text("instance lock: CreateMutex")};
  if (::GetLastError() == ERROR_ALREADY_EXISTS) return std::unique_ptr<InstanceLock>();

  auto descriptor = own_user_only();
  if (!descriptor) return Error{"instance lock: " + descriptor.error()};
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), *descriptor, FALSE};
  // The first instance of the name, or somebody else made it first: then it is not ours to serve.
  Handle pipe(::CreateNamedPipeW(
      pipe_name(name).c_str(),
      PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, kPipeBuffer,
      kPipeBuffer, 0, &attributes));
  if (!pipe) {
    const std::string error = win::error_text("instance lock: CreateNamedPipe");
    ::LocalFree(*descriptor);
    return Error{error};
  }
  Handle stop(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!stop) {
    const std::string error = win::error_text("instance lock: CreateEvent");
    ::LocalFree(*descriptor);
    return Error{error};
  }
  return std::unique_ptr<InstanceLock>(std::make_unique<WindowsInstanceLock>(
      std::move(mutex), std::move(pipe), std::move(stop), *descriptor, std::move(on_show)));
}

Result<HolderAnswer> ask_lock_holder_to_show(std::string_view name,
                                             std::chrono::milliseconds limit) {
  const auto deadline = steady_clock::now() + limit;
  const std::wstring pipe = pipe_name(name);
  Handle client;
  for (;;) {
    client.reset(::CreateFileW(pipe.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                               OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr));
    if (client) break;
    const DWORD error = ::GetLastError();
    if (error == ERROR_ACCESS_DENIED) {
      return Error{"the instance lock is held by another user"};
    }
    if (error == ERROR_PIPE_BUSY) {
      // Another start is being answered; wait for the pipe instance to be free again.
      ::WaitNamedPipeW(pipe.c_str(), std::max<DWORD>(remaining_ms(deadline), 1));
    } else if (error == ERROR_FILE_NOT_FOUND) {
      Handle mutex(::OpenMutexW(SYNCHRONIZE, FALSE, mutex_name(name).c_str()));
      if (!mutex) return HolderAnswer{HolderAnswer::Outcome::gone, 0};
      ::Sleep(std::min(kPipeRetryMs, remaining_ms(deadline)));
    } else {
      return Error{win::error_text("instance lock: open the holder's pipe", error)};
    }
    if (remaining_ms(deadline) == 0) return HolderAnswer{HolderAnswer::Outcome::silent, 0};
  }
  ULONG pid = 0;
  ::GetNamedPipeServerProcessId(client.get(), &pid);
  HolderAnswer answer{HolderAnswer::Outcome::silent, static_cast<int>(pid)};
  if (write_all(client.get(), kRequest, nullptr, remaining_ms(deadline)) &&
      read_exactly(client.get(), kAnswer, nullptr, deadline)) {
    answer.outcome = HolderAnswer::Outcome::shown;
  }
  return answer;
}

}  // namespace vornell::platform

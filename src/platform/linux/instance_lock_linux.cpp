#include "platform/instance_lock.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

namespace vornell::platform {
namespace {

using std::chrono::steady_clock;

constexpr std::string_view kRequest = "show\n";
constexpr std::string_view kAnswer = "shown\n";
// How long the holder waits for a connected start to send its request. A start sends it at once;
// a stray client that connects and says nothing must not hold up the starts behind it for long.
constexpr int kRequestWaitMs = 1000;
// Starts queue up here while the holder answers one; more than a few at once is a script gone
// wrong, and those wait (up to their own limit) for a place.
constexpr int kBacklog = 8;

std::string errno_text(std::string_view step, int code = errno) {
  return std::string(step) + ": " + std::strerror(code);
}

// An abstract address: a leading NUL, then the name without a terminator (the address's length
// says where it ends). The user id keeps two users' locks apart.
socklen_t lock_address(std::string_view name, sockaddr_un& addr) {
  addr = {};
  addr.sun_family = AF_UNIX;
  const std::string path = "vornell-" + std::string(name) + "-" + std::to_string(::getuid());
  const size_t length = std::min(path.size(), sizeof addr.sun_path - 1);
  std::memcpy(addr.sun_path + 1, path.data(), length);
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length);
}

std::optional<ucred> peer_of(int fd) {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return std::nullopt;
  return peer;
}

int remaining_ms(steady_clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_clock::now());
  return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

// Reads until `fd` has sent `wanted.size()` bytes, it closes, or `deadline` passes; whether what
// came is `wanted`.
bool receive_exactly(int fd, std::string_view wanted, steady_clock::time_point deadline) {
  std::string got;
  char buffer[16];
  while (got.size() < wanted.size()) {
    pollfd readable{fd, POLLIN, 0};
    const int ready = ::poll(&readable, 1, remaining_ms(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const size_t want = std::min(sizeof buffer, wanted.size() - got.size());
    const ssize_t n = ::recv(fd, buffer, want, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got.append(buffer, static_cast<size_t>(n));
  }
  return got == wanted;
}

class LinuxInstanceLock final : public InstanceLock {
 public:
  LinuxInstanceLock(int listener, int wake_read, int wake_write, std::function<void()> on_show)
      : m_listener(listener),
        m_wake_read(wake_read),
        m_wake_write(wake_write),
        m_on_show(std::move(on_show)),
        m_thread([this] { serve(); }) {}

  ~LinuxInstanceLock() override {
    const char stop = 1;
    ssize_t ignored = ::write(m_wake_write, &stop, 1);
    (void)ignored;
    m_thread.join();
    ::close(m_listener);
    ::close(m_wake_read);
    ::close(m_wake_write);
  }

 private:
  void serve() {
    for (;;) {
      pollfd fds[2] = {{m_listener, POLLIN, 0}, {m_wake_read, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      if (fds[0].revents & (POLLERR | POLLNVAL)) return;
      if (!(fds[0].revents & POLLIN)) continue;
      const int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      answer(client);
      ::close(client);
    }
  }

  void answer(int client) {
    // Anyone on the machine can reach an abstract name; only our own user gets an answer.
    const auto peer = peer_of(client);
    if (!peer || peer->uid != ::getuid()) return;
    const auto deadline = steady_clock::now() + std::chrono::milliseconds(kRequestWaitMs);
    if (!receive_exactly(client, kRequest, deadline)) return;
    if (m_on_show) m_on_show();
    ssize_t ignored = ::send(client, kAnswer.data(), kAnswer.size(), MSG_NOSIGNAL);
    (void)ignored;
  }

  const int m_listener;
  const int m_wake_read;
  const int m_wake_write;
  const std::function<void()> m_on_show;
  std::thread m_thread;  // last: it starts once everything above is set
};

}  // namespace

Result<std::unique_ptr<InstanceLock>> take_instance_lock(std::string_view name,
                                                         std::function<void()> on_show) {
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return Error{errno_text("instance lock: socket")};
  sockaddr_un addr;
  const socklen_t length = lock_address(name, addr);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), length) != 0) {
    const int code = errno;
    ::close(listener);
    if (code == EADDRINUSE) return std::unique_ptr<InstanceLock>();
    return Error{errno_text("instance lock: bind", code)};
  }
  if (::listen(listener, kBacklog) != 0) {
    const int code = errno;
    ::close(listener);
    return Error{errno_text("instance lock: listen", code)};
  }
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) {
    const int code = errno;
    ::close(listener);
    return Error{errno_text("instance lock: pipe", code)};
  }
  return std::unique_ptr<InstanceLock>(
      std::make_unique<LinuxInstanceLock>(listener, wake[0], wake[1], std::move(on_show)));
}

Result<HolderAnswer> ask_lock_holder_to_show(std::string_view name,
                                             std::chrono::milliseconds limit) {
  const auto deadline = steady_clock::now() + limit;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error{errno_text("instance lock: socket")};
  // A holder too busy to accept leaves its queue full; the send time-out bounds the wait for a
  // place in it, as connect() on a Unix socket honours it.
  timeval wait{};
  wait.tv_sec = static_cast<time_t>(limit.count() / 1000);
  wait.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);

  sockaddr_un addr;
  const socklen_t length = lock_address(name, addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), length) != 0) {
    const int code = errno;
    ::close(fd);
    if (code == ECONNREFUSED || code == ENOENT) return HolderAnswer{HolderAnswer::Outcome::gone, 0};
    if (code == EAGAIN || code == ETIMEDOUT) return HolderAnswer{HolderAnswer::Outcome::silent, 0};
    return Error{errno_text("instance lock: connect", code)};
  }
  // The holder's credentials as of its listen(): who it is, even when it never answers.
  const auto holder = peer_of(fd);
  if (!holder) {
    const int code = errno;
    ::close(fd);
    return Error{errno_text("instance lock: holder's credentials", code)};
  }
  if (holder->uid != ::getuid()) {
    ::close(fd);
    return Error{"the instance lock is held by another user (uid " + std::to_string(holder->uid) +
                 ", PID " + std::to_string(holder->pid) + ")"};
  }
  HolderAnswer answer{HolderAnswer::Outcome::silent, static_cast<int>(holder->pid)};
  if (::send(fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(kRequest.size()) &&
      receive_exactly(fd, kAnswer, deadline)) {
    answer.outcome = HolderAnswer::Outcome::shown;
  }
  ::close(fd);
  return answer;
}

}  // namespace vornell::platform

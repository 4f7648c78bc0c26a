// The single-instance lock held by another process: a child of the test that takes it, crashes,
// hangs (SIGSTOP) or runs as another user.

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <string>

#include "platform/instance_lock.h"

namespace vornell {
namespace {

using namespace std::chrono_literals;
using platform::HolderAnswer;

std::string unique_name(const std::string& what) {
  return "test-" + what + "-" + std::to_string(::getpid());
}

// A forked child that runs `body` and then waits to be killed; the parent goes on once the body
// has run (it writes one byte to a pipe), and the child is killed and reaped at the end.
class HoldingChild {
 public:
  template <typename Body>
  explicit HoldingChild(Body body) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    m_pid = ::fork();
    if (m_pid == 0) {
      ::close(ready[0]);
      const char result = body() ? 'y' : 'n';
      ssize_t ignored = ::write(ready[1], &result, 1);
      (void)ignored;
      for (;;) ::pause();
    }
    ::close(ready[1]);
    if (::read(ready[0], &m_result, 1) != 1) m_result = 0;
    ::close(ready[0]);
  }
  ~HoldingChild() { kill(); }

  pid_t pid() const { return m_pid; }
  // 'y' or 'n' as the body said; 0 when the child died before saying.
  char result() const { return m_result; }

  // Stopped as a hung program is: not one of its threads runs, until it is killed.
  bool stop() {
    int status = 0;
    return ::kill(m_pid, SIGSTOP) == 0 && ::waitpid(m_pid, &status, WUNTRACED) == m_pid &&
           WIFSTOPPED(status);
  }

  void kill() {
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, nullptr, 0);
    m_pid = 0;
  }

 private:
  pid_t m_pid = 0;
  char m_result = 0;
};

// A child that takes the lock and keeps it (the lock object lives on in the child).
bool take_and_keep(const std::string& name) {
  auto lock = platform::take_instance_lock(name, [] {});
  if (!lock || !*lock) return false;
  lock->release();  // never destroyed: the child ends by SIGKILL
  return true;
}

TEST(InstanceLockAcrossProcesses, AChildCannotTakeTheParentsLockButReachesIt) {
  const std::string name = unique_name("child");
  std::atomic<int> shown{0};
  auto lock = platform::take_instance_lock(name, [&] { ++shown; });
  ASSERT_TRUE(lock && *lock);
  const pid_t parent = ::getpid();
  HoldingChild child([&] {
    auto taken = platform::take_instance_lock(name, [] {});
    auto answer = platform::ask_lock_holder_to_show(name, 5s);
    return taken && *taken == nullptr && answer &&
           answer->outcome == HolderAnswer::Outcome::shown && answer->pid == parent;
  });
  EXPECT_EQ(child.result(), 'y');
  EXPECT_EQ(shown.load(), 1);
}

TEST(InstanceLockAcrossProcesses, AKilledHoldersLockIsFreeAtOnce) {
  const std::string name = unique_name("crash");
  HoldingChild child([&] { return take_and_keep(name); });
  ASSERT_EQ(child.result(), 'y');
  auto held = platform::take_instance_lock(name, [] {});
  ASSERT_TRUE(held) << held.error();
  EXPECT_EQ(*held, nullptr);
  auto answer = platform::ask_lock_holder_to_show(name, 5s);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->outcome, HolderAnswer::Outcome::shown);
  EXPECT_EQ(answer->pid, child.pid());

  child.kill();  // as a crash: nothing of the child's runs any more
  auto taken = platform::take_instance_lock(name, [] {});
  ASSERT_TRUE(taken) << taken.error();
  EXPECT_NE(*taken, nullptr);
}

TEST(InstanceLockAcrossProcesses, AStoppedHolderIsSilentAndNamed) {
  const std::string name = unique_name("hung");
  HoldingChild child([&] { return take_and_keep(name); });
  ASSERT_EQ(child.result(), 'y');
  ASSERT_TRUE(child.stop());
  const auto asked = std::chrono::steady_clock::now();
  auto answer = platform::ask_lock_holder_to_show(name, 300ms);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->outcome, HolderAnswer::Outcome::silent);
  EXPECT_EQ(answer->pid, child.pid());
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s);  // the limit holds
}

// The abstract name our user's lock has; another user can bind it only on purpose.
sockaddr_un lock_address_of(const std::string& name, uid_t uid, socklen_t& length) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = "vornell-" + name + "-" + std::to_string(uid);
  std::memcpy(addr.sun_path + 1, path.data(), path.size());
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size());
  return addr;
}

TEST(InstanceLockAcrossProcesses, AnotherUserNeitherGetsAnAnswerNorIsTrusted) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to become another user";
  constexpr uid_t kOther = 65534;

  // Another user asks our holder: no answer, and nothing is shown.
  const std::string name = unique_name("user");
  std::atomic<int> shown{0};
  auto lock = platform::take_instance_lock(name, [&] { ++shown; });
  ASSERT_TRUE(lock && *lock);
  HoldingChild asker([&] {
    socklen_t length = 0;
    const sockaddr_un addr = lock_address_of(name, 0, length);
    if (::setuid(kOther) != 0) return false;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), length) != 0) return false;
    ::send(fd, "show\n", 5, MSG_NOSIGNAL);
    char reply[16];
    return ::recv(fd, reply, sizeof reply, 0) <= 0;  // closed (or reset) without a word
  });
  EXPECT_EQ(asker.result(), 'y');
  EXPECT_EQ(shown.load(), 0);

  // Another user squats our user's name: a start does not take its word.
  const std::string squatted = unique_name("squat");
  HoldingChild squatter([&] {
    socklen_t length = 0;
    const sockaddr_un addr = lock_address_of(squatted, 0, length);
    if (::setuid(kOther) != 0) return false;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    return ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), length) == 0 &&
           ::listen(fd, 4) == 0;
  });
  ASSERT_EQ(squatter.result(), 'y');
  auto answer = platform::ask_lock_holder_to_show(squatted, 2s);
  ASSERT_FALSE(answer);
  EXPECT_NE(answer.error().find("another user"), std::string::npos) << answer.error();
}

}  // namespace
}  // namespace vornell

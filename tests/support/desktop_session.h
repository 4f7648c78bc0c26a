#pragma once
// A desktop for the whole-program tests, started by the tests themselves: Xvfb, a private D-Bus
// session bus with an unlocked gnome-keyring, and HOME and the XDG folders in a temporary folder.
// Web requests of the pages (their web fonts) go to a proxy address where nothing listens, so the
// webviews reach nothing beyond loopback. Every process started here is stopped by its PID.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/run_output.h"
#include "support/temp_dir.h"

extern char** environ;

namespace vornell::testing {

using namespace std::chrono_literals;

struct SpawnOptions {
  std::vector<std::string> argv;
  int stdin_fd = -1;                       // -1: /dev/null
  int stdout_fd = -1;                      // used when >= 0, else stdout_path
  std::string stdout_path;                 // empty: /dev/null
  std::string stderr_path;                 // empty: /dev/null
  std::vector<std::pair<int, int>> extra;  // child descriptor ← our descriptor
};

// A child process owned by the test: killed and reaped when dropped.
class Child {
 public:
  Child() = default;
  explicit Child(const SpawnOptions& options) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.stdin_fd >= 0) {
      posix_spawn_file_actions_adddup2(&actions, options.stdin_fd, 0);
    } else {
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    if (options.stdout_fd >= 0) {
      posix_spawn_file_actions_adddup2(&actions, options.stdout_fd, 1);
    } else {
      posix_spawn_file_actions_addopen(
          &actions, 1, options.stdout_path.empty() ? "/dev/null" : options.stdout_path.c_str(),
          O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    posix_spawn_file_actions_addopen(
        &actions, 2, options.stderr_path.empty() ? "/dev/null" : options.stderr_path.c_str(),
        O_WRONLY | O_CREAT | O_TRUNC, 0644);
    for (const auto& [child_fd, our_fd] : options.extra) {
      posix_spawn_file_actions_adddup2(&actions, our_fd, child_fd);
    }
    std::vector<char*> argv;
    for (const auto& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int error = posix_spawnp(&m_pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
      m_pid = -1;
      throw std::runtime_error("start " + options.argv[0] + ": " + std::strerror(error));
    }
  }
  Child(Child&& other) noexcept { *this = std::move(other); }
  Child& operator=(Child&& other) noexcept {
    if (this != &other) {
      stop();
      m_pid = std::exchange(other.m_pid, -1);
      m_status = std::exchange(other.m_status, std::nullopt);
    }
    return *this;
  }
  ~Child() { stop(); }

  pid_t pid() const { return m_pid; }

  // The wait status once the child has ended, waiting up to `limit`.
  std::optional<int> wait_for_exit(std::chrono::milliseconds limit) {
    if (m_status || m_pid <= 0) return m_status;
    auto end = std::chrono::steady_clock::now() + limit;
    while (true) {
      int status = 0;
      pid_t r = ::waitpid(m_pid, &status, WNOHANG);
      if (r == m_pid) {
        m_status = status;
        return m_status;
      }
      if (std::chrono::steady_clock::now() >= end) return std::nullopt;
      std::this_thread::sleep_for(20ms);
    }
  }
  bool running() { return !wait_for_exit(0ms); }

  void stop() {
    if (m_pid > 0 && !m_status) {
      ::kill(m_pid, SIGKILL);
      wait_for_exit(10s);
    }
  }

 private:
  pid_t m_pid = -1;
  std::optional<int> m_status;
};

inline std::string read_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// Reads one line from `fd`, waiting up to `limit`.
inline std::string read_line(int fd, std::chrono::milliseconds limit) {
  std::string line;
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n <= 0) break;
    if (c == '\n') return line;
    line.push_back(c);
  }
  return line;
}

inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = 30s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

class DesktopSession {
 public:
  DesktopSession() {
    for (const char* sub : {"home", "run", "config", "cache", "data"}) {
      std::filesystem::create_directories(m_dir.path() / sub);
    }
    ::chmod((m_dir.path() / "run").c_str(), 0700);
    ::setenv("HOME", (m_dir.path() / "home").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (m_dir.path() / "run").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (m_dir.path() / "config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (m_dir.path() / "cache").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (m_dir.path() / "data").c_str(), 1);
    ::unsetenv("APPDATA");
    ::unsetenv("WAYLAND_DISPLAY");
    // Nothing listens on port 9: a page's request for anything beyond loopback fails at once.
    for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY"}) {
      ::setenv(name, "http://127.0.0.1:9", 1);
    }
    ::setenv("no_proxy", "127.0.0.1,localhost", 1);
    ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
    start_display();
    start_bus();
    start_keyring();
  }
  ~DesktopSession() { stop_keyring(); }

  const std::filesystem::path& dir() const { return m_dir.path(); }
  const std::string& display() const { return m_display; }

  // Ends the keyring daemon by its PID, and with it any keyring daemon or unlock prompt that the
  // bus started on demand meanwhile (found through /proc: their environment names this session's
  // private bus, so they can only be ours).
  void stop_keyring() {
    m_keyring.stop();
    const std::string bus = std::string("DBUS_SESSION_BUS_ADDRESS=") + m_bus_address;
    std::vector<pid_t> started_by_bus;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::string comm = read_text(entry.path() / "comm");
      if (comm != "gnome-keyring-d\n" && comm != "gcr-prompter\n") continue;
      std::string environment = read_text(entry.path() / "environ");
      std::replace(environment.begin(), environment.end(), '\0', '\n');
      if (("\n" + environment).find("\n" + bus + "\n") == std::string::npos) continue;
      const pid_t pid = std::stoi(name);
      ::kill(pid, SIGKILL);
      started_by_bus.push_back(pid);
    }
    for (pid_t pid : started_by_bus) {
      // Not our children: gone, or a zombie that its parent reaps.
      eventually([pid] {
        const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
        const auto close = stat.rfind(')');
        return close == std::string::npos || stat.compare(close + 2, 1, "Z") == 0;
      });
    }
  }

  // Starts an unlocked keyring daemon and waits until it is the one that owns the Secret Service
  // name on the bus.
  void start_keyring() {
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    m_keyring = Child({{"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
                       in[0],
                       -1,
                       (m_dir.path() / "keyring.env").string(),
                       (m_dir.path() / "keyring.log").string(),
                       {}});
    ::close(in[0]);
    ::write(in[1], "pw\n", 3);
    ::close(in[1]);
    const std::string owner = "uint32 " + std::to_string(m_keyring.pid());
    const bool ready = eventually(
        [&] {
          return run_output(
                     "dbus-send --session --print-reply --dest=org.freedesktop.DBus "
                     "/org/freedesktop/DBus org.freedesktop.DBus.GetConnectionUnixProcessID "
                     "string:org.freedesktop.secrets 2>/dev/null")
                     .find(owner) != std::string::npos;
        },
        20s);
    if (!ready) throw std::runtime_error("the keyring did not come up on the bus");
  }
  pid_t keyring_pid() const { return m_keyring.pid(); }

 private:
  void start_display() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    m_xvfb = Child({{"Xvfb", "-displayfd", "3", "-screen", "0", "1920x1080x24", "-nolisten", "tcp"},
                    -1,
                    -1,
                    "",
                    (m_dir.path() / "xvfb.log").string(),
                    {{3, fds[1]}}});
    ::close(fds[1]);
    std::string number = read_line(fds[0], 20s);
    ::close(fds[0]);
    if (number.empty()) throw std::runtime_error("Xvfb did not report its display");
    m_display = ":" + number;
    ::setenv("DISPLAY", m_display.c_str(), 1);
  }

  void start_bus() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    m_bus = Child({{"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"},
                   -1,
                   fds[1],
                   "",
                   (m_dir.path() / "dbus.log").string(),
                   {}});
    ::close(fds[1]);
    m_bus_address = read_line(fds[0], 20s);
    ::close(fds[0]);
    if (m_bus_address.empty()) throw std::runtime_error("dbus-daemon did not report its address");
    ::setenv("DBUS_SESSION_BUS_ADDRESS", m_bus_address.c_str(), 1);
  }

  TempDir m_dir;
  Child m_xvfb;
  Child m_bus;
  Child m_keyring;
  std::string m_display;
  std::string m_bus_address;
};

}  // namespace vornell::testing

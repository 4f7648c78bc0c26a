/*
 * Starts a D-Bus session bus and then a keyring daemon on it, as child processes, and stops both
 * again. The constructor sets up folders and environment first, then the bus, then the exported
 * address, then the keyring, since each step relies on the ones before it. A failing step leaves
 * its text in m_error and returns early, so the later steps do not run.
 */
#include "support/keyring.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace vornell::testing {
namespace {

// One line from a child's standard output (without the newline); empty at end of output.
std::string read_line(int fd) {
  std::string line;
  // Reading byte by byte returns as soon as the newline comes, though the child keeps its end of
  // the pipe open.
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

}  // namespace

std::string run_and_capture(const std::string& program, const std::vector<std::string>& args,
                            const std::string& input) {
  platform::ProcessOptions options;
  options.program = program;
  options.args = args;
  options.pipe_stdin = !input.empty();
  options.pipe_stdout = true;
  std::string error;
  auto child = platform::Process::spawn(options, &error);
  if (!child) return {};
  if (!input.empty()) {
    [[maybe_unused]] auto written = ::write(child->stdin_fd(), input.data(), input.size());
    // The close gives the child its end of input, which a program reading to the end waits for.
    child->close_stdin();
  }
  std::string out;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(child->stdout_fd(), buffer, sizeof buffer)) > 0) out.append(buffer, n);
  // Output has ended by now, so this only reaps the child. Its exit status is not passed on.
  child->wait();
  return out;
}

PrivateKeyring::PrivateKeyring() {
  auto home = m_dir.path() / "home";
  auto runtime = m_dir.path() / "run";
  std::filesystem::create_directories(home);
  std::filesystem::create_directories(runtime);
  ::chmod(home.c_str(), 0700);
  ::chmod(runtime.c_str(), 0700);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);

  std::string error;
  platform::ProcessOptions bus;
  bus.program = "dbus-daemon";
  bus.args = {"--session", "--nofork", "--nopidfile", "--print-address=1"};
  bus.pipe_stdout = true;
  m_bus = platform::Process::spawn(bus, &error);
  if (!m_bus) {
    m_error = "dbus-daemon: " + error;
    return;
  }
  // This blocks until the daemon prints its address. An empty line means its output ended first.
  m_bus_address = read_line(m_bus->stdout_fd());
  if (m_bus_address.empty()) {
    m_error = "dbus-daemon printed no address";
    return;
  }
  ::setenv("DBUS_SESSION_BUS_ADDRESS", m_bus_address.c_str(), 1);

  // The password on standard input creates (first run) or unlocks the login keyring.
  platform::ProcessOptions keyring;
  keyring.program = "gnome-keyring-daemon";
  keyring.args = {"--foreground", "--unlock", "--components=secrets"};
  keyring.pipe_stdin = true;
  m_keyring = platform::Process::spawn(keyring, &error);
  if (!m_keyring) {
    m_error = "gnome-keyring-daemon: " + error;
    return;
  }
  [[maybe_unused]] auto written = ::write(m_keyring->stdin_fd(), "pw", 2);
  m_keyring->close_stdin();

  // Nothing may ask for the secrets service before the keyring owns its name: the bus would start
  // another (locked) keyring through D-Bus activation.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Polls every 50 ms for up to 20 seconds, and gives up sooner when the daemon has exited.
  while (!secrets_name_owned()) {
    if (std::chrono::steady_clock::now() > deadline || !m_keyring->running()) {
      m_error = "gnome-keyring-daemon did not take org.freedesktop.secrets";
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// The keyring goes before the bus it is connected to. This body runs before the members are
// destroyed, so m_dir is removed after both daemons have ended.
PrivateKeyring::~PrivateKeyring() {
  if (m_keyring) {
    m_keyring->kill();
    m_keyring->wait();
  }
  if (m_bus) {
    m_bus->kill();
    m_bus->wait();
  }
}

bool PrivateKeyring::secrets_name_owned() const {
  // NameHasOwner is answered by the bus itself and activates nothing, so it may be asked before
  // the keyring is ready.
  std::string reply =
      run_and_capture("dbus-send", {"--session", "--print-reply", "--dest=org.freedesktop.DBus",
                                    "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                                    "string:org.freedesktop.secrets"});
  return reply.find("boolean true") != std::string::npos;
}

}  // namespace vornell::testing

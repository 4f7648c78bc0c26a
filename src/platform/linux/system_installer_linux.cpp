// Handing a verified .deb to the system: pkexec runs apt-get as root after polkit has asked for the
// administrator's password; apt-get installs it with its dependencies in one transaction (dpkg
// never leaves a half-replaced program behind). Where polkit cannot ask (no authentication agent),
// the desktop's software installer opens the file and takes over.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/system_installer.h"

namespace vornell::platform {
namespace {

namespace fs = std::filesystem;

// What a failed installer said is kept for the streamer, but only its end.
constexpr size_t kKeptErrorBytes = 2000;

// pkexec's own exit codes: the streamer dismissed the password dialog, or polkit could not ask
// (no authentication agent, not authorised).
constexpr int kPkexecDismissed = 126;
constexpr int kPkexecNotAuthorized = 127;

std::optional<fs::path> find_on_path(const std::string& name) {
  auto path = env_var("PATH");
  if (!path) return std::nullopt;
  size_t begin = 0;
  while (begin <= path->size()) {
    size_t end = path->find(':', begin);
    if (end == std::string::npos) end = path->size();
    if (end > begin) {
      fs::path candidate = fs::path(path->substr(begin, end - begin)) / name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    begin = end + 1;
  }
  return std::nullopt;
}

struct Finished {
  bool started = false;
  int exit_code = -1;  // -1 when it did not exit normally
  std::string error_output;
  std::string start_error;
};

Finished run_to_end(const fs::path& program, std::vector<std::string> args) {
  Finished result;
  ProcessOptions options;
  options.program = program.string();
  options.args = std::move(args);
  options.pipe_stderr = true;
  auto child = Process::spawn(options, &result.start_error);
  if (!child) return result;
  result.started = true;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(child->stderr_fd(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.error_output.append(buffer, static_cast<size_t>(n));
    if (result.error_output.size() > 2 * kKeptErrorBytes) {
      result.error_output.erase(0, result.error_output.size() - kKeptErrorBytes);
    }
  }
  int status = child->wait();
  if (status >= 0 && WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (result.error_output.size() > kKeptErrorBytes) {
    result.error_output.erase(0, result.error_output.size() - kKeptErrorBytes);
  }
  while (!result.error_output.empty() &&
         (result.error_output.back() == '\n' || result.error_output.back() == ' ')) {
    result.error_output.pop_back();
  }
  return result;
}

fs::path cache_folder() {
  if (auto cache = env_var("XDG_CACHE_HOME"); cache && !cache->empty() && (*cache)[0] == '/') {
    return fs::path(*cache) / "vornell" / "updates";
  }
  return fs::path(env_var("HOME").value_or("/tmp")) / ".cache" / "vornell" / "updates";
}

std::string by_hand(const fs::path& file) {
  return "install it with: sudo apt install " + file.string();
}

}  // namespace

bool is_package_managed(const fs::path& executable) {
  const fs::path folder = executable.parent_path();
  const std::string text = folder.lexically_normal().string();
  const bool in_usr = text == "/usr" || text.rfind("/usr/", 0) == 0;
  const bool in_usr_local = text == "/usr/local" || text.rfind("/usr/local/", 0) == 0;
  if (in_usr && !in_usr_local) return true;
  return ::access(folder.c_str(), W_OK) != 0;
}

SystemInstall install_with_system_installer(std::string_view package,
                                            const std::string& file_name) {
  SystemInstall result;
  const fs::path folder = cache_folder();
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) {
    result.outcome = SystemInstall::Outcome::failed;
    result.detail = "save the package: " + folder.string() + ": " + ec.message();
    return result;
  }
  result.package_file = folder / file_name;
  // Readable by all: apt's download user and the software installer read it, not only us.
  if (auto error = write_file_atomically(result.package_file, package, 0644)) {
    result.outcome = SystemInstall::Outcome::failed;
    result.detail = "save the package: " + *error;
    return result;
  }

  auto pkexec = find_on_path("pkexec");
  auto apt_get = find_on_path("apt-get");
  if (pkexec && apt_get) {
    Finished apt = run_to_end(*pkexec, {apt_get->string(), "install", "-y", "--",
                                        result.package_file.string()});
    if (apt.started && apt.exit_code == 0) {
      result.outcome = SystemInstall::Outcome::installed;
      return result;
    }
    if (apt.started && apt.exit_code == kPkexecDismissed) {
      result.outcome = SystemInstall::Outcome::failed;
      result.detail = "the administrator password was not given; " + by_hand(result.package_file);
      return result;
    }
    if (apt.started && apt.exit_code != kPkexecNotAuthorized) {
      result.outcome = SystemInstall::Outcome::failed;
      result.detail = "apt-get could not install " + result.package_file.string() + " (exit " +
                      std::to_string(apt.exit_code) + ")" +
                      (apt.error_output.empty() ? "" : ": " + apt.error_output);
      return result;
    }
    // polkit could not ask for a password here: the software installer may still.
  }

  if (auto xdg_open = find_on_path("xdg-open")) {
    Finished opened = run_to_end(*xdg_open, {result.package_file.string()});
    if (opened.started && opened.exit_code == 0) {
      result.outcome = SystemInstall::Outcome::opened;
      return result;
    }
  }
  result.outcome = SystemInstall::Outcome::unavailable;
  result.detail = "no system installer could be started (pkexec with apt-get, or a software "
                  "installer through xdg-open); the verified package is saved at " +
                  result.package_file.string() + ": " + by_hand(result.package_file);
  return result;
}

}  // namespace vornell::platform

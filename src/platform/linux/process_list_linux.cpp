/*
 * Takes a snapshot of the running processes from the numbered folders of /proc, and can name or
 * kill a process by its id. Each entry is put together from separate reads of stat, exe, comm and
 * cmdline, and a process may end between them, so details can be missing from an entry.
 */
#include "platform/process_list.h"

#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <system_error>

namespace vornell::platform {
namespace {

std::optional<std::string> read_whole(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  // Read to the end of the stream rather than by size, since files in /proc report a size of 0.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

// /proc/PID/exe of an executable that was replaced or removed since it started reads
// "/path (deleted)"; the path is still the one the process was started from.
std::string strip_deleted_suffix(std::string path) {
  constexpr std::string_view kDeleted = " (deleted)";
  // "/usr/bin/a (deleted)" has 20 characters and loses 10, leaving "/usr/bin/a".
  if (path.size() > kDeleted.size() && path.ends_with(kDeleted)) {
    path.resize(path.size() - kDeleted.size());
  }
  return path;
}

// The parent id from /proc/PID/stat: "pid (comm) state ppid ...". The short name may itself hold
// blanks and parentheses, so the fields are counted from the last ')'.
int parent_from_stat(const std::string& stat) {
  // In "42 (a) b) S 7 1" the last ')' stands before " S", so the state is skipped and 7 is read.
  // The result is 0 when there is no ')' or no digit follows.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  size_t pos = close + 1;
  auto skip_blanks = [&] {
    while (pos < stat.size() && stat[pos] == ' ') ++pos;
  };
  skip_blanks();
  while (pos < stat.size() && stat[pos] != ' ') ++pos;  // state
  skip_blanks();
  int ppid = 0;
  while (pos < stat.size() && std::isdigit(static_cast<unsigned char>(stat[pos]))) {
    ppid = ppid * 10 + (stat[pos] - '0');
    ++pos;
  }
  return ppid;
}

// Each argument ends with a zero byte, so "a\0b\0" gives two arguments and no empty third. An
// empty argument in the middle is kept, and a last one without its zero byte still counts.
std::vector<std::string> split_command_line(const std::string& raw) {
  std::vector<std::string> args;
  size_t begin = 0;
  while (begin < raw.size()) {
    size_t end = raw.find('\0', begin);
    if (end == std::string::npos) end = raw.size();
    args.emplace_back(raw, begin, end - begin);
    begin = end + 1;
  }
  return args;
}

}  // namespace

std::vector<ProcessEntry> list_processes() {
  std::vector<ProcessEntry> out;
  std::error_code ec;
  for (const auto& dir : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = dir.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto stat = read_whole(dir.path() / "stat");
    if (!stat) continue;  // ended meanwhile
    ProcessEntry entry;
    entry.pid = std::stoi(name);
    entry.parent_pid = parent_from_stat(*stat);
    // The link is unreadable for kernel threads and often for other users' processes. These stay
    // in the list without a path, named from comm, which the kernel cuts to 15 characters for
    // ordinary programs.
    std::error_code link_error;
    auto exe = std::filesystem::read_symlink(dir.path() / "exe", link_error);
    if (!link_error) entry.executable = strip_deleted_suffix(exe.string());
    if (!entry.executable.empty()) {
      entry.image_name = std::filesystem::path(entry.executable).filename().string();
    } else if (auto comm = read_whole(dir.path() / "comm")) {
      entry.image_name = *comm;
      while (!entry.image_name.empty() && entry.image_name.back() == '\n') {
        entry.image_name.pop_back();
      }
    }
    if (auto raw = read_whole(dir.path() / "cmdline"))
      entry.command_line = split_command_line(*raw);
    out.push_back(std::move(entry));
  }
  return out;
}

int current_process_id() {
  return static_cast<int>(::getpid());
}

std::string current_executable() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : strip_deleted_suffix(exe.string());
}

// True means the signal was sent, not that the process is already gone. Ids of 0 or below are
// refused because kill would take them as groups of processes.
bool terminate_process(int pid) {
  return pid > 0 && ::kill(pid, SIGKILL) == 0;
}

}  // namespace vornell::platform

/*
 * Reads environment variables and finds the running program through /proc/self/exe, giving an
 * empty optional when there is no answer, and passes path bytes through unconverted.
 */
#include "platform/paths.h"

#include <cstdlib>
#include <system_error>

namespace vornell::platform {

std::optional<std::string> env_var(const char* name) {
  const char* value = std::getenv(name);
  // A variable set to nothing still comes back as an empty string, so callers can tell unset from
  // empty.
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::filesystem::path> executable_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return path;
}

// Linux paths are bytes, and ours are UTF-8 as they are.
std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(std::string(text));
}

std::string path_to_utf8(const std::filesystem::path& path) {
  return path.native();
}

std::optional<std::filesystem::path> executable_dir() {
  auto path = executable_path();
  if (!path) return std::nullopt;
  return path->parent_path();
}

}  // namespace vornell::platform

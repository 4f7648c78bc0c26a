/*
 * Reads environment variables and the program's own location through the wide Windows calls, and
 * converts between UTF-8 text and native paths. Both lookups return nullopt when there is nothing
 * to report, and the folder is derived from the executable's full path.
 */
#include <windows.h>

#include <vector>

#include "platform/paths.h"
#include "platform/windows/win_text.h"

namespace vornell::platform {

// The wide environment, so that a value in any script reaches us intact (as UTF-8); the narrow C
// runtime copy is in the ANSI code page.
std::optional<std::string> env_var(const char* name) {
  std::wstring wide_name = win::widen(name);
  DWORD size = ::GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
  if (size == 0) {
    if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::wstring value(size, L'\0');
  // The sizing call counts the terminating null, this one does not: for "abc" size is 4 and length
  // 3, so the resize drops the null.
  DWORD length = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(), size);
  if (length == 0 && ::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
  value.resize(length);
  return win::narrow(value);
}

std::optional<std::filesystem::path> executable_path() {
  std::vector<wchar_t> buffer(MAX_PATH);
  while (true) {
    DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return std::nullopt;
    // A length equal to the buffer size means the path was cut off, so the buffer doubles from 260
    // up to 33280 before giving up.
    if (length < buffer.size()) return std::filesystem::path(std::wstring(buffer.data(), length));
    if (buffer.size() >= 32768) return std::nullopt;
    buffer.resize(buffer.size() * 2);
  }
}

std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(win::widen(text));
}

std::string path_to_utf8(const std::filesystem::path& path) {
  return win::narrow(path.native());
}

std::optional<std::filesystem::path> executable_dir() {
  auto path = executable_path();
  if (!path) return std::nullopt;
  return path->parent_path();
}

}  // namespace vornell::platform

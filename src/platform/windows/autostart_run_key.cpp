// Run-at-startup on Windows: the value "vornell" under the user's Run key
// (HKCU\Software\Microsoft\Windows\CurrentVersion\Run), whose data is the quoted path of the
// executable with no arguments. Explorer starts it at sign-in.

#include <windows.h>

#include "platform/autostart.h"
#include "platform/windows/win_text.h"

namespace vornell::platform {
namespace {

// Relative to HKEY_CURRENT_USER, which set_autostart_entry passes separately as the root.
constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const wchar_t* kValueName = L"vornell";

}  // namespace

// The parts join with single backslashes into HKEY_CURRENT_USER\Software\...\Run\vornell: a
// registry location in path form, not a file that can be opened.
std::optional<std::filesystem::path> autostart_entry_path() {
  return std::filesystem::path(L"HKEY_CURRENT_USER") / kRunKey / kValueName;
}

// The quotes keep a path with spaces together as one program name. Nothing is escaped here, so
// set_autostart_entry turns away a path that holds a quote before it calls this.
std::string autostart_entry_text(const std::filesystem::path& executable) {
  return "\"" + win::narrow(executable.wstring()) + "\"";
}

std::optional<std::string> set_autostart_entry(bool enabled,
                                               const std::filesystem::path& executable) {
  HKEY key = nullptr;
  // Opens the key, or creates it if it is absent. Registry calls return their error code directly,
  // so GetLastError is not consulted.
  LSTATUS status = ::RegCreateKeyExW(HKEY_CURRENT_USER, kRunKey, 0, nullptr, 0,
                                     KEY_SET_VALUE | KEY_QUERY_VALUE, nullptr, &key, nullptr);
  if (status != ERROR_SUCCESS)
    return win::error_text("open the Run key", static_cast<DWORD>(status));
  // From here on a failure is stored instead of returned, so that every outcome reaches
  // RegCloseKey.
  std::optional<std::string> error;
  if (enabled) {
    if (executable.wstring().find(L'"') != std::wstring::npos) {
      error = "the program's path holds a quote";
    } else {
      std::wstring data = win::widen(autostart_entry_text(executable));
      // The size is in bytes and counts the terminating null: 10 characters give (10 + 1) * 2 =
      // 22.
      status =
          ::RegSetValueExW(key, kValueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                           static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
      if (status != ERROR_SUCCESS)
        error = win::error_text("write the Run value", static_cast<DWORD>(status));
    }
  } else {
    status = ::RegDeleteValueW(key, kValueName);
    // A missing value counts as removed.
    if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) {
      error = win::error_text("remove the Run value", static_cast<DWORD>(status));
    }
  }
  ::RegCloseKey(key);
  return error;
}

}  // namespace vornell::platform

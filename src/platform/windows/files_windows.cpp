// Atomic replacement on Windows: the new content goes into a temporary file beside the target,
// which is flushed and then moved over the target with MoveFileExW(MOVEFILE_REPLACE_EXISTING |
// MOVEFILE_WRITE_THROUGH): readers see the old file or the new one, never a part. (ReplaceFileW
// would keep the old file's attributes and ACL, but fails when the target does not exist yet and
// leaves a backup behind on some failures; our files carry no attributes worth keeping.) Windows
// has no mode bits: the file inherits the folder's ACL, which under %APPDATA% is the user's alone.

#include <windows.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "platform/files.h"
#include "platform/windows/win_text.h"

namespace vornell::platform {
namespace {

std::wstring temporary_name(const std::filesystem::path& file) {
  static LONG counter = 0;
  return (file.parent_path() /
          (L"." + file.filename().wstring() + L".tmp-" + std::to_wstring(::GetCurrentProcessId()) +
           L"-" + std::to_wstring(::InterlockedIncrement(&counter))))
      .wstring();
}

bool write_all(HANDLE h, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD piece = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(h, bytes.data(), piece, &written, nullptr)) return false;
    if (written == 0) {
      ::SetLastError(ERROR_WRITE_FAULT);
      return false;
    }
    bytes.remove_prefix(written);
  }
  return true;
}

}  // namespace

std::optional<std::string> write_file_atomically(const std::filesystem::path& file,
                                                 std::string_view bytes, unsigned) {
  std::wstring target = file.wstring();
  std::wstring temp = temporary_name(file);
  // Not shared and not inheritable: no child started meanwhile holds it open.
  HANDLE h = ::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return win::error_text("create temporary file");

  std::optional<std::string> error;
  if (!write_all(h, bytes)) {
    error = win::error_text("write");
  } else if (!::FlushFileBuffers(h)) {
    error = win::error_text("flush");
  }
  if (!::CloseHandle(h) && !error) error = win::error_text("close");
  if (!error && !::MoveFileExW(temp.c_str(), target.c_str(),
                               MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    error = win::error_text("rename");
  }
  if (error) {
    ::DeleteFileW(temp.c_str());
    return error;
  }
  return std::nullopt;
}

}  // namespace vornell::platform

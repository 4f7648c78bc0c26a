// Self-update on Windows. A running .exe cannot be overwritten or deleted, but it can be renamed:
// the new build is written beside it in full, the running file is renamed aside
// ("vornell.exe.old"), and the new one moved into its place. The old file is removed by the next
// update (it is in use until this process ends).

#include <windows.h>

#include "platform/files.h"
#include "platform/self_update.h"
#include "platform/windows/child_process.h"
#include "platform/windows/win_text.h"

namespace vornell::platform {

std::optional<std::string> replace_executable(const std::filesystem::path& executable,
                                              std::string_view bytes) {
  std::filesystem::path fresh = executable;
  fresh += L".new";
  std::filesystem::path aside = executable;
  aside += L".old";
  // The new program complete on disk before anything is moved.
  if (auto error = write_file_atomically(fresh, bytes)) return "write the new program: " + *error;
  // What an earlier update set aside; if it still runs, this fails and the rename below says so.
  ::DeleteFileW(aside.c_str());
  if (!::MoveFileExW(executable.c_str(), aside.c_str(), MOVEFILE_WRITE_THROUGH)) {
    std::string error = win::error_text("move the running program aside");
    ::DeleteFileW(fresh.c_str());
    return error;
  }
  if (!::MoveFileExW(fresh.c_str(), executable.c_str(), MOVEFILE_WRITE_THROUGH)) {
    std::string error = win::error_text("move the new program in");
    // Put the old program back, so the path still names a complete program.
    ::MoveFileExW(aside.c_str(), executable.c_str(), MOVEFILE_WRITE_THROUGH);
    ::DeleteFileW(fresh.c_str());
    return error;
  }
  return std::nullopt;
}

std::optional<std::string> start_detached(const std::filesystem::path& program) {
  win::ChildStart start;
  start.command_line = win::quote_argument(program.wstring());
  // No console, a process group of its own, none of our handles (it must bind the ports we still
  // hold once we are gone), and not in the job that ends our FFmpeg children.
  start.flags = DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP;
  std::string error;
  auto created = win::create_child(std::move(start), &error);
  if (!created) return error;
  ::CloseHandle(created->hThread);
  ::CloseHandle(created->hProcess);
  return std::nullopt;
}

}  // namespace vornell::platform

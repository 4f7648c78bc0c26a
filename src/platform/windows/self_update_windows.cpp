// Self-update on Windows. A release's Windows package is its installer (vornell-VERSION-setup.exe,
// packaging/windows/vornell.nsi): vornell.exe and ffmpeg.exe beside it must come from one release,
// and the installer replaces both. The verified installer is written beside the program and run
// silently into the program's folder (`/S /UPDATE /D=<folder>`); in a copy unpacked from the zip it
// replaces the program's files only. It sets the running files aside itself.
//
// A package that is a bare vornell.exe (no installer data) is still taken, as before the installer
// existed: a running .exe cannot be overwritten or deleted, but it can be renamed: the new build
// is written beside it in full, the running file is renamed aside ("vornell.exe.old"), and the new
// one moved into its place. The old file is removed by the next update (it is in use until this
// process ends).

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "platform/files.h"
#include "platform/self_update.h"
#include "platform/windows/child_process.h"
#include "platform/windows/win_text.h"

namespace vornell::platform {
namespace {

// An installer that never ends (a question on screen despite /S) must not hold the update's
// thread for ever; it is left to finish, and the update reported as failed.
constexpr DWORD kInstallerTimeoutMs = 5 * 60 * 1000;

std::uint32_t read_le(std::string_view bytes, size_t at, size_t width) {
  std::uint32_t value = 0;
  for (size_t i = 0; i < width; ++i) {
    value |= std::uint32_t{static_cast<unsigned char>(bytes[at + i])} << (8 * i);
  }
  return value;
}

// Where a PE file's last section ends: what follows (the "overlay") is data the program reads
// from its own file. 0 when `bytes` is no PE file.
size_t pe_image_end(std::string_view bytes) {
  if (bytes.size() < 0x40 || bytes.substr(0, 2) != "MZ") return 0;
  const size_t pe = read_le(bytes, 0x3c, 4);
  if (pe > bytes.size() || bytes.size() - pe < 24 ||
      bytes.substr(pe, 4) != std::string_view("PE\0\0", 4))
    return 0;
  const size_t sections = read_le(bytes, pe + 6, 2);
  const size_t table = pe + 24 + read_le(bytes, pe + 20, 2);
  if (table > bytes.size() || (bytes.size() - table) / 40 < sections) return 0;
  size_t end = table + sections * 40;
  for (size_t i = 0; i < sections; ++i) {
    const size_t entry = table + i * 40;
    end = std::max(end, size_t{read_le(bytes, entry + 20, 4)} + read_le(bytes, entry + 16, 4));
  }
  return end;
}

// An NSIS installer's data starts, in its overlay, with a header that the installer finds by
// looking at each 512-byte boundary: flags (4 bytes), 0xDEADBEEF, "NullsoftInst". Only the overlay
// is searched: the program's own sections may hold these bytes (this file's constants do).
bool is_nsis_installer(std::string_view bytes) {
  static constexpr char kSignature[] =
      "\xEF\xBE\xAD\xDE"
      "NullsoftInst";
  constexpr size_t kLength = sizeof(kSignature) - 1;
  const size_t end = pe_image_end(bytes);
  if (end == 0) return false;
  for (size_t at = (end + 511) / 512 * 512; at + 4 + kLength <= bytes.size(); at += 512) {
    if (std::memcmp(bytes.data() + at + 4, kSignature, kLength) == 0) return true;
  }
  return false;
}

std::optional<std::string> run_installer(const std::filesystem::path& executable,
                                         std::string_view bytes) {
  const std::filesystem::path folder = executable.parent_path();
  const std::filesystem::path setup = folder / L"vornell-update-setup.exe";
  if (auto error = write_file_atomically(setup, bytes)) return "write the installer: " + *error;
  win::ChildStart start;
  // NSIS takes /D= last and unquoted, spaces and all.
  start.command_line = win::quote_argument(setup.wstring()) + L" /S /UPDATE /D=" + folder.wstring();
  start.flags = CREATE_NO_WINDOW;
  std::string error;
  auto created = win::create_child(std::move(start), &error);
  if (!created) {
    ::DeleteFileW(setup.c_str());
    return "start the installer: " + error;
  }
  ::CloseHandle(created->hThread);
  const DWORD waited = ::WaitForSingleObject(created->hProcess, kInstallerTimeoutMs);
  DWORD code = 0;
  const bool ended = waited == WAIT_OBJECT_0 && ::GetExitCodeProcess(created->hProcess, &code);
  ::CloseHandle(created->hProcess);
  if (!ended) return "the installer did not finish within 5 minutes";
  ::DeleteFileW(setup.c_str());
  // NSIS: 1 cancelled, 2 stopped by an error (a file it could not write).
  if (code != 0) return "the installer failed (exit code " + std::to_string(code) + ")";
  return std::nullopt;
}

}  // namespace

std::optional<std::string> replace_executable(const std::filesystem::path& executable,
                                              std::string_view bytes) {
  if (is_nsis_installer(bytes)) return run_installer(executable, bytes);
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

// The process list from a toolhelp snapshot (image names and ids as Task Manager shows them),
// with each process's full path where we may query it. Command lines live in the other process's
// memory and are left empty.

#include <windows.h>
#include <tlhelp32.h>

#include "platform/process_list.h"
#include "platform/paths.h"
#include "platform/windows/win_text.h"

namespace vornell::platform {
namespace {

std::string image_path(DWORD pid) {
  win::Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return {};
  wchar_t buffer[32768];
  DWORD length = static_cast<DWORD>(std::size(buffer));
  if (!::QueryFullProcessImageNameW(process.get(), 0, buffer, &length)) return {};
  return win::narrow({buffer, length});
}

}  // namespace

std::vector<ProcessEntry> list_processes() {
  std::vector<ProcessEntry> out;
  win::Handle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return out;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more;
       more = ::Process32NextW(snapshot.get(), &entry)) {
    ProcessEntry process;
    process.pid = static_cast<int>(entry.th32ProcessID);
    process.parent_pid = static_cast<int>(entry.th32ParentProcessID);
    process.image_name = win::narrow(entry.szExeFile);
    process.executable = image_path(entry.th32ProcessID);
    out.push_back(std::move(process));
  }
  return out;
}

int current_process_id() {
  return static_cast<int>(::GetCurrentProcessId());
}

std::string current_executable() {
  auto path = executable_path();
  return path ? win::narrow(path->wstring()) : std::string();
}

bool terminate_process(int pid) {
  if (pid <= 0) return false;
  win::Handle process(::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid)));
  return process && ::TerminateProcess(process.get(), 1) != 0;
}

}  // namespace vornell::platform

// The process list from a toolhelp snapshot (image names and ids as Task Manager shows them),
// with each process's full path and command line where we may query them (our own user's
// processes): the start-up cleanup recognises our FFmpeg children by their exact arguments.

// windows.h first: the other Windows headers need its definitions.
#include <windows.h>

#include <shellapi.h>
#include <tlhelp32.h>
#include <winternl.h>

#include <optional>

#include "platform/paths.h"
#include "platform/process_list.h"
#include "platform/windows/win_text.h"

namespace vornell::platform {
namespace {

std::string image_path(HANDLE process) {
  wchar_t buffer[32768];
  DWORD length = static_cast<DWORD>(std::size(buffer));
  if (!::QueryFullProcessImageNameW(process, 0, buffer, &length)) return {};
  return win::narrow({buffer, length});
}

using QueryInformation = NTSTATUS(NTAPI*)(HANDLE, PROCESSINFOCLASS, PVOID, ULONG, PULONG);

QueryInformation query_information() {
  static const auto query = reinterpret_cast<QueryInformation>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess")));
  return query;
}

// ProcessCommandLineInformation (Windows 8.1 and later).
std::optional<std::wstring> command_line_information(HANDLE process) {
  constexpr auto kCommandLineInformation = static_cast<PROCESSINFOCLASS>(60);
  auto query = query_information();
  if (query == nullptr) return std::nullopt;
  std::vector<unsigned char> buffer(64 * 1024);
  ULONG size = 0;
  if (query(process, kCommandLineInformation, buffer.data(), static_cast<ULONG>(buffer.size()),
            &size) < 0) {
    return std::nullopt;
  }
  const auto* text = reinterpret_cast<const UNICODE_STRING*>(buffer.data());
  if (text->Buffer == nullptr) return std::nullopt;
  return std::wstring(text->Buffer, text->Length / sizeof(wchar_t));
}

// Where that is missing (Wine): the command line from the process's own parameters block.
std::optional<std::wstring> command_line_from_memory(HANDLE process) {
  auto query = query_information();
  if (query == nullptr) return std::nullopt;
  PROCESS_BASIC_INFORMATION basic{};
  if (query(process, ProcessBasicInformation, &basic, sizeof basic, nullptr) < 0 ||
      basic.PebBaseAddress == nullptr) {
    return std::nullopt;
  }
  auto read = [&](const void* at, void* into, size_t size) {
    SIZE_T got = 0;
    return ::ReadProcessMemory(process, at, into, size, &got) && got == size;
  };
  PEB peb{};
  RTL_USER_PROCESS_PARAMETERS parameters{};
  if (!read(basic.PebBaseAddress, &peb, sizeof peb) || peb.ProcessParameters == nullptr ||
      !read(peb.ProcessParameters, &parameters, sizeof parameters) ||
      parameters.CommandLine.Buffer == nullptr) {
    return std::nullopt;
  }
  std::wstring line(parameters.CommandLine.Length / sizeof(wchar_t), L'\0');
  if (!line.empty() &&
      !read(parameters.CommandLine.Buffer, line.data(), parameters.CommandLine.Length)) {
    return std::nullopt;
  }
  return line;
}

// The arguments the process was started with, split the way the C runtime splits them.
std::vector<std::string> command_line(HANDLE process) {
  auto line = command_line_information(process);
  if (!line) line = command_line_from_memory(process);
  if (!line || line->empty()) return {};
  int count = 0;
  wchar_t** args = ::CommandLineToArgvW(line->c_str(), &count);
  if (args == nullptr) return {};
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back(win::narrow(args[i]));
  ::LocalFree(args);
  return out;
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
    win::Handle handle(
        ::OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, entry.th32ProcessID));
    if (!handle) {
      handle.reset(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID));
    }
    if (handle) {
      process.executable = image_path(handle.get());
      process.command_line = command_line(handle.get());
    }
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

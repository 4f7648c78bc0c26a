/*
 * Turns a program and its arguments into one command line, and starts a child from a ChildStart
 * with only its standard handles inherited. Quoting works argument by argument, so the joined line
 * splits back into the same pieces. Creation puts the handles into a process attribute list, which
 * has to stay alive until CreateProcessW returns. A failure gives nullopt, with the text in the
 * error string if the caller passed one.
 */
#include "platform/windows/child_process.h"

#include <algorithm>

#include "platform/windows/win_text.h"

namespace vornell::platform::win {

std::wstring quote_argument(const std::wstring& argument) {
  // An empty argument must go on to be quoted as "", or it would vanish from the line.
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    return argument;
  }
  // Backslashes are literal except before a quote; there (and at the end, before our closing
  // quote) each one is doubled.
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      // Doubles the pending backslashes and adds one to escape the quote: a\"b has one before the
      // quote, so three are written.
      out.append(backslashes * 2 + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');
    }
    backslashes = 0;
    out.push_back(c);
  }
  // An argument ending in one backslash gets two, so that the closing quote is not read as
  // escaped.
  out.append(backslashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

std::wstring command_line(const std::string& program, const std::vector<std::string>& args) {
  std::wstring line = quote_argument(widen(program));
  for (const auto& arg : args) {
    line.push_back(L' ');
    line += quote_argument(widen(arg));
  }
  return line;
}

std::optional<PROCESS_INFORMATION> create_child(ChildStart start, std::string* error) {
  std::vector<HANDLE> inherit;
  for (HANDLE h : {start.std_in, start.std_out, start.std_err}) {
    // Output and error may share one handle; it is listed once.
    if (h != nullptr && std::find(inherit.begin(), inherit.end(), h) == inherit.end()) {
      inherit.push_back(h);
    }
  }

  // The first call only reports the size needed; its failure is expected.
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> storage(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &size)) {
    if (error) *error = error_text("InitializeProcThreadAttributeList");
    return std::nullopt;
  }
  // Only the listed handles reach the child, even though other handles of ours may be
  // inheritable at this moment (another thread's pipes between creation and their own start).
  if (!inherit.empty() &&
      !::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit.data(),
                                   inherit.size() * sizeof(HANDLE), nullptr, nullptr)) {
    if (error) *error = error_text("UpdateProcThreadAttribute");
    ::DeleteProcThreadAttributeList(attributes);
    return std::nullopt;
  }

  STARTUPINFOEXW info{};
  info.StartupInfo.cb = sizeof info;
  info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  info.StartupInfo.hStdInput = start.std_in;
  info.StartupInfo.hStdOutput = start.std_out;
  info.StartupInfo.hStdError = start.std_err;
  info.lpAttributeList = attributes;

  PROCESS_INFORMATION process{};
  // With no application name, the program is taken from the command line, which must be writable
  // because CreateProcessW may modify it.
  BOOL ok = ::CreateProcessW(
      nullptr, start.command_line.data(), nullptr, nullptr, inherit.empty() ? FALSE : TRUE,
      start.flags | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr, &info.StartupInfo, &process);
  // Read before the cleanup below can overwrite it.
  DWORD code = ::GetLastError();
  ::DeleteProcThreadAttributeList(attributes);
  if (!ok) {
    if (error) *error = error_text("CreateProcess", code);
    return std::nullopt;
  }
  // The caller now owns hProcess and hThread and must close both.
  return process;
}

}  // namespace vornell::platform::win

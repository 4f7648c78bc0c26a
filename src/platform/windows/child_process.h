#pragma once
// How the Windows backends start programs: a command line quoted so that the child's C runtime
// splits it back into the same arguments, and creation that lets the child inherit exactly the
// handles it is given, no other handle of ours (the API's sockets, other children's pipes).

#include <windows.h>

#include <optional>
#include <string>
#include <vector>

namespace vornell::platform::win {

// One argument quoted the way CommandLineToArgvW and the C runtime read it back.
std::wstring quote_argument(const std::wstring& argument);

// The program (quoted) and its arguments as one command line.
std::wstring command_line(const std::string& program, const std::vector<std::string>& args);

struct ChildStart {
  std::wstring command_line;
  // Standard handles for the child (inheritable); null: the child gets none.
  HANDLE std_in = nullptr;
  HANDLE std_out = nullptr;
  HANDLE std_err = nullptr;
  DWORD flags = 0;  // creation flags besides EXTENDED_STARTUPINFO_PRESENT
};

// CreateProcessW with a handle list of only the standard handles. The process information on
// success, else the error text.
std::optional<PROCESS_INFORMATION> create_child(ChildStart start, std::string* error);

}  // namespace vornell::platform::win

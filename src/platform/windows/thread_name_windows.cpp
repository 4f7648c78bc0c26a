#include "platform/thread_name.h"

#include <windows.h>

#include "platform/windows/win_text.h"

namespace vornell::platform {

void name_this_thread(std::string_view name) {
  // SetThreadDescription exists from Windows 10 1607 on: looked up, so that the program still
  // starts where it does not.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const auto set_description = reinterpret_cast<SetDescription>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (!set_description) return;
  set_description(GetCurrentThread(), win::widen(name).c_str());
}

}  // namespace vornell::platform

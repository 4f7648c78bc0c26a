// Links go to the user's default handler through ShellExecuteW with the verb "open". Only the
// FFmpeg children are in the job that ends with us, not this process: the browser lives on after
// us.

// windows.h first: the other Windows headers need its definitions.
#include <windows.h>

#include <objbase.h>
#include <shellapi.h>

#include "platform/link_opener.h"
#include "platform/windows/win_text.h"

namespace vornell::platform {

std::optional<std::string> open_with_default_handler(const std::string& address) {
  std::wstring wide = win::widen(address);
  // The shell may start COM servers on this thread (a handler registered as one).
  HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  HINSTANCE result =
      ::ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  if (SUCCEEDED(com)) ::CoUninitialize();
  auto code = reinterpret_cast<INT_PTR>(result);
  if (code <= 32) return "ShellExecute failed (code " + std::to_string(code) + ")";
  return std::nullopt;
}

}  // namespace vornell::platform

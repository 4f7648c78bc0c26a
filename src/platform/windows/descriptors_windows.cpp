#include <winsock2.h>
#include <windows.h>

#include "platform/descriptors.h"
#include "platform/windows/win_text.h"

namespace vornell::platform {

// On Windows a "descriptor" here is a socket or file handle; a handle that is not inheritable never
// reaches a child (which, besides, is only ever given the handles it is meant to have).
bool set_close_on_exec(std::intptr_t descriptor) {
  return ::SetHandleInformation(reinterpret_cast<HANDLE>(descriptor), HANDLE_FLAG_INHERIT, 0) != 0;
}

Result<void> prepare_listening_socket(std::intptr_t socket) {
  const BOOL on = TRUE;
  if (::setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                   reinterpret_cast<const char*>(&on), sizeof on) != 0) {
    return Error{win::error_text("SO_EXCLUSIVEADDRUSE", static_cast<DWORD>(::WSAGetLastError()))};
  }
  return ok();
}

}  // namespace vornell::platform

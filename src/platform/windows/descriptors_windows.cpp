#include <windows.h>

#include "platform/descriptors.h"

namespace vornell::platform {

// On Windows a "descriptor" here is a socket or file handle; a handle that is not inheritable never
// reaches a child (which, besides, is only ever given the handles it is meant to have).
bool set_close_on_exec(std::intptr_t descriptor) {
  return ::SetHandleInformation(reinterpret_cast<HANDLE>(descriptor), HANDLE_FLAG_INHERIT, 0) != 0;
}

}  // namespace vornell::platform

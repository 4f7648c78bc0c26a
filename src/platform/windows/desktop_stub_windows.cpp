// The Windows build's desktop until the WebView2 desktop lands: none. The program then stops at
// start-up with this reason, like a Linux build without a display.

#include "platform/desktop.h"

namespace vornell::platform {

std::unique_ptr<Desktop> create_desktop(DesktopOptions, std::string* error) {
  if (error) *error = "no WebView2 desktop in this build";
  return nullptr;
}

}  // namespace vornell::platform

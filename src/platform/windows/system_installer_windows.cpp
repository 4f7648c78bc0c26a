// Windows has no package manager that owns vornell.exe: it lives in a folder the user installed it
// to and replaces itself (self_update_windows.cpp).

#include "platform/system_installer.h"

namespace vornell::platform {

bool is_package_managed(const std::filesystem::path&) {
  return false;
}

SystemInstall install_with_system_installer(std::string_view, const std::string&) {
  return {SystemInstall::Outcome::unavailable, "no system installer on Windows", {}};
}

}  // namespace vornell::platform

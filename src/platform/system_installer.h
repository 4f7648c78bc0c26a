#pragma once
// Installs that belong to the system's package manager. A program installed from a package lives
// in a folder the user cannot write (and that the package manager owns even when root could), so
// an update is handed to the system's installer instead of replacing the executable in place.

#include <filesystem>
#include <string>
#include <string_view>

namespace vornell::platform {

// True when `executable` belongs to an installed package (on Linux: it lies in /usr outside
// /usr/local, or its folder is not writable by us), so that replacing it ourselves is wrong.
bool is_package_managed(const std::filesystem::path& executable);

struct SystemInstall {
  enum class Outcome {
    installed,    // the system installer finished: the new version is in place
    opened,       // the package was opened in the desktop's software installer, which takes over
    unavailable,  // no installer could be started; `detail` says what to do by hand
    failed,       // the installer ran and failed or was cancelled; `detail` says why
  };
  Outcome outcome = Outcome::failed;
  std::string detail;
  std::filesystem::path package_file;  // where the package was saved, when it was
};

// Saves `package` (already verified) as `file_name` in the user's cache folder and hands it to the
// system's installer: on Linux pkexec with apt-get, which asks for the administrator's password;
// when that cannot authenticate (no polkit agent) the desktop's software installer through
// xdg-open. Blocks until the installer is done (or has taken the file over).
SystemInstall install_with_system_installer(std::string_view package, const std::string& file_name);

}  // namespace vornell::platform

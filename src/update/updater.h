#pragma once
// Checking for, verifying and installing a newer release. Every call builds a fresh client and asks
// the manifest again; nothing is kept between calls. Both calls block on the network: run them on a
// worker thread, never on the UI thread.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/system_installer.h"
#include "web_services_config.h"

namespace vornell {

// The answer of `check_for_updates`.
struct UpdateCheck {
  bool available = false;
  std::string version;  // empty unless available
  std::string notes;    // empty unless available (and when the release has none)
  std::string error;    // empty on success; otherwise the other fields are empty

  bool operator==(const UpdateCheck&) const = default;
};

// {"available", "version", "notes", "error"} in that order.
std::string update_check_json(const UpdateCheck& check);

// How a verified package takes the running program's place.
struct UpdateInstallTarget {
  // The executable to replace; empty means the running one.
  std::filesystem::path executable;
  // Ends this process once the new version runs; empty means at once, with exit code 0.
  std::function<void()> exit_process;
  // Whether the executable belongs to the system's package manager; empty: decided from where it
  // lies. A packaged install asks the manifest for the package target and hands the verified
  // package to the system installer; any other replaces its own executable.
  std::optional<bool> package_managed;
  // The system installer; empty means the platform's.
  std::function<platform::SystemInstall(std::string_view package, const std::string& file_name)>
      system_installer;
  // Runs just before the new version is started: this process lets go of what the new one must
  // take at its start (the single-instance lock; held, it would make the new version find "us"
  // running, ask us to show ourselves and end, moments before we end too).
  std::function<void()> before_restart;
};

class Updater {
 public:
  explicit Updater(WebServicesConfig config, UpdateInstallTarget target = {});

  // Never fails as such: failures come back in `error`.
  UpdateCheck check() const;

  // Re-checks, downloads, verifies the signature and only then installs: replaces the executable
  // (or, in a packaged install, has the system installer install the package), starts the new
  // version and ends this process. An error when any step fails (the program keeps running,
  // unchanged). Otherwise a notice for the streamer: empty when `exit_process` returned, the
  // instructions when the package was handed to the desktop's software installer (the program
  // keeps running until the streamer restarts it).
  Result<std::string> install() const;

  // True when this install is updated through the system's package manager.
  bool package_managed() const;

 private:
  std::filesystem::path executable() const;
  const std::string& target() const;

  WebServicesConfig m_config;
  UpdateInstallTarget m_target;
};

}  // namespace vornell

#pragma once
// Checking for, verifying and installing a newer release. Every call builds a fresh client and asks
// the manifest again; nothing is kept between calls. Both calls block on the network: run them on a
// worker thread, never on the UI thread.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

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
};

class Updater {
 public:
  explicit Updater(WebServicesConfig config, UpdateInstallTarget target = {});

  // Never fails as such: failures come back in `error`.
  UpdateCheck check() const;

  // Re-checks, downloads, verifies the signature and only then replaces the executable, starts the
  // new version and ends this process. Returns the error text when any step fails (the program
  // keeps running, unchanged); returns nullopt only when `exit_process` returned.
  std::optional<std::string> install() const;

 private:
  WebServicesConfig m_config;
  UpdateInstallTarget m_target;
};

}  // namespace vornell

#pragma once
// A private Secret Service for tests: its own D-Bus session bus and an unlocked gnome-keyring, with
// HOME and XDG_RUNTIME_DIR in a temporary folder. Exports DBUS_SESSION_BUS_ADDRESS (and HOME,
// XDG_RUNTIME_DIR) for this process, so libsecret and child processes use it. Both daemons are
// stopped by PID when the object goes.

#include <optional>
#include <string>

#include "platform/process.h"
#include "support/temp_dir.h"

namespace vornell::testing {

class PrivateKeyring {
 public:
  PrivateKeyring();
  ~PrivateKeyring();
  PrivateKeyring(const PrivateKeyring&) = delete;
  PrivateKeyring& operator=(const PrivateKeyring&) = delete;

  // Empty when both daemons run and the keyring answers on the bus.
  const std::string& error() const { return m_error; }
  const std::string& bus_address() const { return m_bus_address; }

 private:
  bool secrets_name_owned() const;

  TempDir m_dir;
  std::optional<platform::Process> m_bus;
  std::optional<platform::Process> m_keyring;
  std::string m_bus_address;
  std::string m_error;
};

// Runs a program to its end and returns what it printed on standard output.
std::string run_and_capture(const std::string& program, const std::vector<std::string>& args,
                            const std::string& input = {});

}  // namespace vornell::testing

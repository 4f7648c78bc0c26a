#pragma once
// The per-user entry that starts the program when the user signs in (on Linux an XDG autostart
// entry, on Windows a value under the user's Run registry key).

#include <filesystem>
#include <optional>
#include <string>

namespace vornell::platform {

// $XDG_CONFIG_HOME/autostart/vornell.desktop, else ~/.config/autostart/vornell.desktop; nullopt
// when neither folder is known.
std::optional<std::filesystem::path> autostart_entry_path();

// The entry's text: starts `executable` with no arguments.
std::string autostart_entry_text(const std::filesystem::path& executable);

// Enabled: creates or replaces the entry for `executable`. Disabled: removes it (a missing entry
// counts as removed). Returns an error text, or nullopt on success.
std::optional<std::string> set_autostart_entry(bool enabled,
                                               const std::filesystem::path& executable);

}  // namespace vornell::platform

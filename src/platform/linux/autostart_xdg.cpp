/*
 * Turns autostart on or off by writing or deleting one desktop entry in the user's configuration
 * folder. set_autostart_entry finds the entry's path first, then either removes the file or builds
 * its text, with the program's path quoted for the Exec key, and replaces the file atomically.
 * Failures come back as text.
 */
#include "platform/autostart.h"

#include <system_error>

#include "platform/files.h"
#include "platform/paths.h"

namespace vornell::platform {
namespace {

// The Exec key holds a command line in the entry's own quoting: the path in double quotes with
// '"', '`', '$' and '\' escaped, and then, because the value is itself an escaped string, every
// backslash doubled; '%' would start a field code and is written "%%".
std::string exec_value(const std::string& program) {
  std::string quoted = "\"";
  for (char c : program) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted.push_back('\\');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  std::string value;
  // The second pass works on the quoted text, so the backslashes added above are doubled too:
  // /opt/a$b%c becomes "/opt/a\$b%c" and then "/opt/a\\$b%%c".
  for (char c : quoted) {
    if (c == '\\') {
      value += "\\\\";
    } else if (c == '%') {
      value += "%%";
    } else {
      value.push_back(c);
    }
  }
  return value;
}

}  // namespace

std::optional<std::filesystem::path> autostart_entry_path() {
  std::filesystem::path config;
  // An empty or relative XDG_CONFIG_HOME counts as unset, and HOME decides.
  if (auto xdg = env_var("XDG_CONFIG_HOME"); xdg && !xdg->empty() && xdg->front() == '/') {
    config = *xdg;
  } else if (auto home = env_var("HOME"); home && !home->empty()) {
    config = std::filesystem::path(*home) / ".config";
  } else {
    return std::nullopt;
  }
  return config / "autostart" / "vornell.desktop";
}

std::string autostart_entry_text(const std::filesystem::path& executable) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Version=1.0\n"
         "Name=vornell\n"
         "Comment=RTMP delay proxy\n"
         "Exec=" +
         exec_value(executable.string()) +
         "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

std::optional<std::string> set_autostart_entry(bool enabled,
                                               const std::filesystem::path& executable) {
  auto entry = autostart_entry_path();
  if (!entry) return "no configuration folder (neither XDG_CONFIG_HOME nor HOME is set)";
  std::error_code ec;
  if (!enabled) {
    // A missing file sets no error code, so switching off twice succeeds.
    std::filesystem::remove(*entry, ec);
    if (ec) return "remove " + entry->string() + ": " + ec.message();
    return std::nullopt;
  }
  // exec_value leaves line breaks alone; one here would end the Exec line and turn the rest of the
  // path into further lines of the entry.
  if (executable.string().find_first_of("\n\r") != std::string::npos) {
    return "the program's path holds a line break";
  }
  // The folder has to exist before the write, which puts its temporary file there.
  std::filesystem::create_directories(entry->parent_path(), ec);
  if (ec) return "create " + entry->parent_path().string() + ": " + ec.message();
  if (auto error = write_file_atomically(*entry, autostart_entry_text(executable))) {
    return "write " + entry->string() + ": " + *error;
  }
  return std::nullopt;
}

}  // namespace vornell::platform

#include "platform/log_file.h"
#include "platform/paths.h"
#include "platform/windows/win_text.h"

namespace vornell::platform {

// Beside settings.json: "%APPDATA%\vornell\vornell.log", the folder taken from the wide environment
// so that a profile such as "C:\Users\José" arrives whole; else beside the executable.
std::optional<std::filesystem::path> log_file_path() {
  std::filesystem::path base;
  if (auto appdata = env_var("APPDATA"); appdata && !appdata->empty()) {
    base = path_from_utf8(*appdata);
  } else if (auto dir = executable_dir()) {
    base = *dir;
  } else {
    return std::nullopt;
  }
  return base / L"vornell" / L"vornell.log";
}

}  // namespace vornell::platform

#include "platform/log_file.h"

namespace vornell::platform {

// The console, or the journal of the session that started us, keeps the lines.
std::optional<std::filesystem::path> log_file_path() {
  return std::nullopt;
}

}  // namespace vornell::platform

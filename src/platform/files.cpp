// The file facilities that need nothing of the OS beyond the standard library.

#include <fstream>
#include <sstream>

#include "platform/files.h"

namespace vornell::platform {

std::optional<std::string> read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(out).str();
}

}  // namespace vornell::platform

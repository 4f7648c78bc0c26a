#include "platform/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace vornell::platform {
namespace {

std::string errno_text(const char* step) {
  return std::string(step) + ": " + std::strerror(errno);
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

std::optional<std::string> write_file_atomically(const std::filesystem::path& file,
                                                 std::string_view bytes) {
  std::string temp = file.string() + ".tmp-XXXXXX";
  int fd = ::mkstemp(temp.data());
  if (fd < 0) return errno_text("create temporary file");

  std::optional<std::string> error;
  if (!write_all(fd, bytes)) {
    error = errno_text("write");
  } else if (::fsync(fd) != 0) {
    error = errno_text("fsync");
  }
  // mkstemp makes the file 0600; the settings file holds no secrets but stays private to the user.
  if (::close(fd) != 0 && !error) error = errno_text("close");
  if (!error && ::rename(temp.c_str(), file.c_str()) != 0) error = errno_text("rename");
  if (error) {
    ::unlink(temp.c_str());
    return error;
  }
  // Make the rename itself durable.
  int dir = ::open(file.parent_path().empty() ? "." : file.parent_path().c_str(),
                   O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return std::nullopt;
}

std::optional<std::string> read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(out).str();
}

}  // namespace vornell::platform

#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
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
                                                 std::string_view bytes, unsigned mode) {
  std::filesystem::path folder = file.parent_path();
  std::string temp = (folder / ("." + file.filename().string() + ".tmp-XXXXXX")).string();
  // Close-on-exec: a child started meanwhile by another thread must not hold the file open (for an
  // executable that would make starting it fail with "Text file busy").
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return errno_text("create temporary file");

  std::optional<std::string> error;
  if (!write_all(fd, bytes)) {
    error = errno_text("write");
  } else if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) {
    error = errno_text("chmod");
  } else if (::fsync(fd) != 0) {
    error = errno_text("fsync");
  }
  if (::close(fd) != 0 && !error) error = errno_text("close");
  if (!error && ::rename(temp.c_str(), file.c_str()) != 0) error = errno_text("rename");
  if (error) {
    ::unlink(temp.c_str());
    return error;
  }
  // Make the rename itself durable.
  int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return std::nullopt;
}

}  // namespace vornell::platform

#include "base/log.h"

#include <cstdio>
#include <mutex>

namespace vornell {
namespace {

std::mutex& log_mutex() {
  static std::mutex mutex;
  return mutex;
}

LogSink& sink() {
  static LogSink s;
  return s;
}

}  // namespace

void log_line(LogStream stream, std::string_view text) {
  std::string line = "[vornell] ";
  line.append(text);
  std::lock_guard lock(log_mutex());
  if (sink()) {
    sink()(stream, line);
    return;
  }
  line.push_back('\n');
  std::FILE* file = stream == LogStream::out ? stdout : stderr;
  std::fwrite(line.data(), 1, line.size(), file);
  std::fflush(file);
}

void set_log_sink(LogSink s) {
  std::lock_guard lock(log_mutex());
  sink() = std::move(s);
}

}  // namespace vornell

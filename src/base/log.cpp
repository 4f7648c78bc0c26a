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

// Control characters (C0 and DEL) are dropped: lines quote request text (ids, hotkey combos), and a
// newline, carriage return or terminal escape in it must not start a forged line or rewrite the
// console. Everything else, UTF-8 included, is kept as it is.
bool is_control(char c) {
  auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7f;
}

}  // namespace

void log_line(LogStream stream, std::string_view text) {
  std::string line = "[vornell] ";
  line.reserve(line.size() + text.size() + 1);
  for (char c : text) {
    if (!is_control(c)) line.push_back(c);
  }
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

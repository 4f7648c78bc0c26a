#pragma once
// Diagnostic lines. Every line starts with "[vornell] "; informational lines go to standard output,
// failures to standard error. No levels, no time stamps: the program's console is the only reader.

#include <functional>
#include <sstream>
#include <string>
#include <string_view>

namespace vornell {

enum class LogStream { out, err };

// Writes "[vornell] " + text + "\n" to the stream, one whole line at a time even across threads.
// Control characters in `text` (bytes below 0x20 and 0x7f) are left out, so a call is one line.
void log_line(LogStream stream, std::string_view text);

// Builds a line from pieces with operator<<, e.g. log_info("Delay set to ", v, "ms").
template <typename... Parts>
std::string str_cat(const Parts&... parts) {
  std::ostringstream out;
  (out << ... << parts);
  return out.str();
}

template <typename... Parts>
void log_info(const Parts&... parts) {
  log_line(LogStream::out, str_cat(parts...));
}

template <typename... Parts>
void log_error(const Parts&... parts) {
  log_line(LogStream::err, str_cat(parts...));
}

// Tests capture lines instead of printing them. Pass nullptr to restore printing.
using LogSink = std::function<void(LogStream, const std::string&)>;
void set_log_sink(LogSink sink);

}  // namespace vornell

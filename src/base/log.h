#pragma once
// Diagnostic lines. Every line starts with "[vornell] "; informational lines go to standard output,
// failures to standard error. No levels, no time stamps on the console. A program without a console
// (the Windows one) keeps them in a file as well, each with its time.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>

#include "base/result.h"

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

// A log file stays small: past this size it becomes "<file>.1" (replacing the previous old file)
// and a new file begins, so the log on disk is never much more than twice this.
inline constexpr std::uintmax_t kLogFileRotateBytes = 1024 * 1024;

// From now on every line is also appended to `file` ("2025-01-31T12:00:00Z [vornell] ..."), besides
// the console or the sink. Creates the file's folder. The error when the file cannot be opened; the
// lines still go where they went.
Result<void> start_log_file(const std::filesystem::path& file,
                            std::uintmax_t rotate_bytes = kLogFileRotateBytes);
// Closes the log file; lines go only to the console (or the sink) again.
void stop_log_file();

}  // namespace vornell

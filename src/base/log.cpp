#include "base/log.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <system_error>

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

// The log file, written under the log mutex.
struct LogFile {
  std::filesystem::path path;
  std::uintmax_t rotate_bytes = 0;
  std::uintmax_t size = 0;
  std::ofstream out;
};

std::unique_ptr<LogFile>& log_file() {
  static std::unique_ptr<LogFile> file;
  return file;
}

// A path as UTF-8 for an error text. (string() would go through the C locale on Windows, which
// cannot say "C:\Users\José" and throws.)
std::string utf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// "2025-01-31T12:00:00Z ": the time in UTC, which reads the same wherever the file is sent.
std::string time_stamp() {
  using namespace std::chrono;
  const auto now = floor<seconds>(system_clock::now());
  const auto day = floor<days>(now);
  const year_month_day date{day};
  const hh_mm_ss time{now - day};
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return text;
}

// The current file becomes "<file>.1"; where it cannot be moved (another program holds it open
// without sharing), it is emptied instead: the file must stay small either way.
void rotate(LogFile& file) {
  file.out.close();
  std::filesystem::path old = file.path;
  old += ".1";
  std::error_code ec;
  std::filesystem::remove(old, ec);
  std::filesystem::rename(file.path, old, ec);
  file.out.open(file.path, ec ? std::ios::binary | std::ios::trunc : std::ios::binary | std::ios::app);
  file.size = 0;
}

void write_to_file(LogFile& file, const std::string& line) {
  const std::string stamped = time_stamp() + line;
  if (file.size > 0 && file.size + stamped.size() > file.rotate_bytes) rotate(file);
  if (!file.out.is_open()) return;
  file.out.write(stamped.data(), static_cast<std::streamsize>(stamped.size()));
  file.out.flush();
  file.size += stamped.size();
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
  if (auto& file = log_file()) write_to_file(*file, line + "\n");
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

Result<void> start_log_file(const std::filesystem::path& path, std::uintmax_t rotate_bytes) {
  auto file = std::make_unique<LogFile>();
  file->path = path;
  file->rotate_bytes = rotate_bytes;
  std::error_code ec;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  const auto size = std::filesystem::file_size(path, ec);
  file->size = ec ? 0 : size;
  file->out.open(path, std::ios::binary | std::ios::app);
  if (!file->out.is_open()) return Error{"cannot open the log file " + utf8(path)};
  std::lock_guard lock(log_mutex());
  log_file() = std::move(file);
  return ok();
}

void stop_log_file() {
  std::lock_guard lock(log_mutex());
  log_file().reset();
}

}  // namespace vornell

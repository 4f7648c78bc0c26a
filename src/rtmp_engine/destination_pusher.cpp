#include "rtmp_engine/destination_pusher.h"

namespace vornell {
namespace {
// A larger pipe lets a priming burst or a short network hiccup wait in the kernel.
constexpr size_t kPusherPipeBytes = 1024 * 1024;
// How often FFmpeg's standard error is read while the output runs. Its pipe holds 64 KiB, far more
// than FFmpeg writes in this time, so it never waits on us.
constexpr std::chrono::milliseconds kErrorReadPeriod{250};
}  // namespace

std::vector<std::string> pusher_arguments(const std::string& url, const std::string& ca_file) {
  std::vector<std::string> args = {
      "-hide_banner", "-loglevel", "warning", "-fflags", "flush_packets", "-f", "flv",
      "-i",           "pipe:0",    "-c",      "copy",    "-tls_verify",   "1"};
  if (!ca_file.empty()) args.insert(args.end(), {"-ca_file", ca_file});
  args.insert(args.end(), {"-f", "flv", url});
  return args;
}

std::string push_url(const std::string& url, const std::string& key) {
  std::string trimmed = url;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
  if (key.empty()) return trimmed;
  return trimmed + "/" + key;
}

std::unique_ptr<DestinationPusher> DestinationPusher::start(const std::string& ffmpeg,
                                                            const StreamDestination& d,
                                                            std::string* error,
                                                            const std::string& ca_file,
                                                            TagOutputLimits limits) {
  platform::ProcessOptions options;
  options.program = ffmpeg;
  options.args = pusher_arguments(push_url(d.url, d.key), ca_file);
  options.pipe_stdin = true;
  options.stdin_nonblocking = true;
  options.pipe_stderr = true;
  options.stderr_nonblocking = true;
  auto process = platform::Process::spawn(options, error);
  if (!process) return nullptr;
  platform::grow_pipe(process->stdin_fd(), kPusherPipeBytes);
  return std::unique_ptr<DestinationPusher>(
      new DestinationPusher(d.id, d.name, std::move(*process), {d.key}, limits));
}

DestinationPusher::DestinationPusher(std::string id, std::string name, platform::Process process,
                                     std::vector<std::string> secrets, TagOutputLimits limits)
    : m_id(std::move(id)),
      m_name(std::move(name)),
      m_errors(std::move(secrets)),
      m_process(std::move(process)),
      m_writer(m_process.stdin_fd()),
      m_output(m_writer, limits) {}

bool DestinationPusher::write(const FlvTag& tag, Instant now) {
  return m_output.write(tag, now);
}

bool DestinationPusher::flush(Instant now) {
  // A few times a second is enough for FFmpeg's few warnings, and spares a system call per tag.
  if (now >= m_next_error_read) {
    read_errors();
    m_next_error_read = now + kErrorReadPeriod;
  }
  return m_output.flush(now);
}

void DestinationPusher::read_errors() {
  std::array<uint8_t, 4096> buffer;
  // Bounded per call: FFmpeg never waits on its standard error, and neither do we.
  for (int i = 0; i < 16; ++i) {
    auto n = platform::read_available(m_process.stderr_fd(), buffer);
    if (!n || *n == 0) return;
    m_errors.feed({reinterpret_cast<const char*>(buffer.data()), *n});
  }
}

std::string DestinationPusher::last_error_line() {
  read_errors();
  return m_errors.recent(3);
}

bool DestinationPusher::drain(Instant now) {
  // A closed output has nothing more to hand over.
  return !m_output.flush(now) || m_output.backlog_bytes() == 0;
}

bool DestinationPusher::write_header(std::span<const uint8_t> bytes, Instant now) {
  return m_output.write_raw(bytes, now);
}

}  // namespace vornell

#include "rtmp_engine/destination_pusher.h"

namespace vornell {
namespace {
// A larger pipe lets a priming burst or a short network hiccup wait in the kernel.
constexpr size_t kPusherPipeBytes = 1024 * 1024;
}  // namespace

std::vector<std::string> pusher_arguments(const std::string& url) {
  return {"-hide_banner", "-loglevel", "warning", "-fflags", "flush_packets", "-f", "flv", "-i",
          "pipe:0",       "-c",        "copy",    "-f",      "flv",           url};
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
                                                            TagOutputLimits limits) {
  platform::ProcessOptions options;
  options.program = ffmpeg;
  options.args = pusher_arguments(push_url(d.url, d.key));
  options.pipe_stdin = true;
  options.stdin_nonblocking = true;
  auto process = platform::Process::spawn(options, error);
  if (!process) return nullptr;
  platform::grow_pipe(process->stdin_fd(), kPusherPipeBytes);
  return std::unique_ptr<DestinationPusher>(
      new DestinationPusher(d.id, d.name, std::move(*process), limits));
}

DestinationPusher::DestinationPusher(std::string id, std::string name, platform::Process process,
                                     TagOutputLimits limits)
    : m_id(std::move(id)),
      m_name(std::move(name)),
      m_process(std::move(process)),
      m_writer(m_process.stdin_fd()),
      m_output(m_writer, limits) {}

bool DestinationPusher::write(const FlvTag& tag, Instant now) {
  return m_output.write(tag, now);
}

bool DestinationPusher::flush(Instant now) {
  return m_output.flush(now);
}

bool DestinationPusher::drain(Instant now) {
  // A closed output has nothing more to hand over.
  return !m_output.flush(now) || m_output.backlog_bytes() == 0;
}

bool DestinationPusher::write_header(std::span<const uint8_t> bytes, Instant now) {
  return m_output.write_raw(bytes, now);
}

}  // namespace vornell

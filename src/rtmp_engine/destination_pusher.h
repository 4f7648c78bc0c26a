#pragma once
// One running destination: an FFmpeg child that reads FLV on its stdin and pushes it, without
// re-encoding, to the destination's RTMP address. Playout writes to it without ever waiting.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/pipe_io.h"
#include "platform/process.h"
#include "rtmp_engine/error_tail.h"
#include "rtmp_engine/playout.h"
#include "rtmp_engine/tag_output.h"

namespace vornell {

// The FFmpeg arguments of a pusher. "-fflags flush_packets" without "nobuffer": with nobuffer
// FFmpeg discards what it reads while probing its input, which cost every new destination its first
// ~2 s. "-tls_verify 1": an rtmps:// destination must prove it is the host the stream key is meant
// for (FFmpeg's default is to check nothing); harmless on rtmp://. `ca_file`, when given, is one
// more certificate authority to trust (a company's TLS inspection).
std::vector<std::string> pusher_arguments(const std::string& push_url,
                                          const std::string& ca_file = "");

// The destination URL without trailing slashes, then "/" and the key when there is one.
std::string push_url(const std::string& url, const std::string& key);

class DestinationPusher : public DestinationSink {
 public:
  // Starts FFmpeg; nullopt with the OS error text in `error` when it cannot be started.
  static std::unique_ptr<DestinationPusher> start(const std::string& ffmpeg,
                                                  const StreamDestination& d, std::string* error,
                                                  const std::string& ca_file = "",
                                                  TagOutputLimits limits = {});

  const std::string& id() const override { return m_id; }
  const std::string& name() const override { return m_name; }
  bool alive() const override { return m_output.alive(); }
  bool write(const FlvTag& tag, Instant now) override;
  bool queue(const FlvTag& tag, Instant now) override { return m_output.queue(tag, now); }
  bool flush(Instant now) override;
  bool write_header(std::span<const uint8_t> bytes, Instant now) override;
  void end_priming() override { m_output.end_priming(); }
  bool drain(Instant now) override;
  void close_input() override { m_process.close_stdin(); }
  bool exited() override { return !m_process.running(); }
  std::string last_error_line() override;
  bool has_backlog() const override { return m_output.backlog_bytes() > 0; }
  std::string write_error() const override { return m_output.error(); }

 private:
  DestinationPusher(std::string id, std::string name, platform::Process process,
                    std::vector<std::string> secrets, TagOutputLimits limits);
  // Takes what FFmpeg wrote to its standard error since the last call, without waiting.
  void read_errors();

  std::string m_id;
  std::string m_name;
  ErrorTail m_errors;  // outlives the process: read once more after it ended
  Instant m_next_error_read{};
  platform::Process m_process;
  platform::FdWriter m_writer;
  TagOutput m_output;
};

}  // namespace vornell

#pragma once
// One running destination: an FFmpeg child that reads FLV on its stdin and pushes it, without
// re-encoding, to the destination's RTMP address. Playout writes to it without ever waiting.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/pipe_io.h"
#include "platform/process.h"
#include "rtmp_engine/playout.h"
#include "rtmp_engine/tag_output.h"

namespace vornell {

// The FFmpeg arguments of a pusher. "-fflags flush_packets" without "nobuffer": with nobuffer
// FFmpeg discards what it reads while probing its input, which cost every new destination its first
// ~2 s.
std::vector<std::string> pusher_arguments(const std::string& push_url);

// The destination URL without trailing slashes, then "/" and the key when there is one.
std::string push_url(const std::string& url, const std::string& key);

class DestinationPusher : public DestinationSink {
 public:
  // Starts FFmpeg; nullopt with the OS error text in `error` when it cannot be started.
  static std::unique_ptr<DestinationPusher> start(const std::string& ffmpeg,
                                                  const StreamDestination& d, std::string* error,
                                                  TagOutputLimits limits = {});

  const std::string& id() const override { return m_id; }
  const std::string& name() const override { return m_name; }
  bool alive() const override { return m_output.alive(); }
  bool write(const FlvTag& tag, Instant now) override;
  bool flush(Instant now) override;
  bool write_header(std::span<const uint8_t> bytes, Instant now) override;
  void end_priming() override { m_output.end_priming(); }
  bool drain(Instant now) override;
  void close_input() override { m_process.close_stdin(); }
  bool exited() override { return !m_process.running(); }

 private:
  DestinationPusher(std::string id, std::string name, platform::Process process,
                    TagOutputLimits limits);

  std::string m_id;
  std::string m_name;
  platform::Process m_process;
  platform::FdWriter m_writer;
  TagOutput m_output;
};

}  // namespace vornell

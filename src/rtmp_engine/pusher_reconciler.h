#pragma once
// Keeps one connection's running destinations in line with the settings: stops pushers whose
// destination was removed, disabled or moved to another input, starts pushers for destinations that
// should run, and primes each new one (file header, codec configuration, the history still buffered
// from a video key frame on) so that it joins mid-stream with a well-formed FLV stream starting at
// timestamp 0 and a picture that needs none before it.
//
// A destination that keeps failing (a wrong key, an unreachable server) is restarted at the next
// reconcile the first time, then after 1 s, 2 s, 4 s ... up to 30 s between attempts; a pusher that
// ran for 30 s clears that record. Platform ingest servers rate-limit or ban clients that reconnect
// four times a second and replay minutes of history each time.

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "rtmp_engine/flv.h"
#include "rtmp_engine/playout.h"

namespace vornell {

// Starts the output for one destination; nullptr with the reason in `error` on failure.
using PusherLauncher = std::function<std::unique_ptr<DestinationSink>(
    const StreamDestination& destination, std::string* error)>;

// The launcher of real FFmpeg pushers (`ca_file`: see pusher_arguments).
PusherLauncher ffmpeg_pusher_launcher(std::string ffmpeg_program, std::string ca_file = "");

class PusherReconciler : public Reconciler {
 public:
  static constexpr std::chrono::seconds kMaxBackoff{30};
  static constexpr std::chrono::seconds kHealthyRun{30};

  PusherReconciler(std::string input, SharedState& state, FlvFileHeader file_header,
                   PusherLauncher launcher);

  void reconcile(SinkList& sinks, const DelayBuffer& buffer, Instant now) override;

 private:
  struct Attempts {
    int failures = 0;
    Instant next_attempt{};
    Instant started{};
  };

  bool wants(const StreamDestination& d) const;
  void record_failure(const std::string& id, Instant now);
  std::unique_ptr<DestinationSink> start(const StreamDestination& d, const DelayBuffer& buffer,
                                         Instant now);

  const std::string m_input;
  SharedState& m_state;
  const FlvFileHeader m_file_header;
  PusherLauncher m_launcher;
  std::map<std::string, Attempts> m_attempts;
};

}  // namespace vornell

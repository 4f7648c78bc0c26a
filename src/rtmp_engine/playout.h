#pragma once
// The playout of one source connection: drains the ingest channel into the delay buffer and, on
// every tick, plays each tag to every running destination once it is target_delay_ms old, with the
// spacing it arrived with. Seeks back into history when the delay rises, jumps forward when it
// falls, builds when history is too short, and publishes mode and buffer figures (primary input
// only).
//
// Playout is a plain object: tick() takes the time as a parameter and does no waiting, so every
// rule is tested exactly. PlayoutTask drives it from a 2 ms timer thread.

#include <memory>
#include <string>
#include <vector>

#include "state/engine_state.h"
#include "rtmp_engine/delay_buffer.h"
#include "rtmp_engine/tag_channel.h"

namespace vornell {

// One running destination as playout sees it.
class DestinationSink {
 public:
  virtual ~DestinationSink() = default;
  virtual const std::string& id() const = 0;
  virtual const std::string& name() const = 0;
  virtual bool alive() const = 0;
  // Sends the tag (re-based for this destination). False once the destination is closed.
  virtual bool write(const FlvTag& tag, Instant now) = 0;
  // Moves queued output along; same result as write().
  virtual bool flush(Instant now) = 0;
  // Priming: the FLV file header first, unframed; then tags through write(); then end_priming().
  virtual bool write_header(std::span<const uint8_t> bytes, Instant now) = 0;
  virtual void end_priming() {}
};

using SinkList = std::vector<std::unique_ptr<DestinationSink>>;

// Keeps the sink list in line with the wanted destinations: stops unwanted ones, starts and primes
// missing ones from the buffer's history.
class Reconciler {
 public:
  virtual ~Reconciler() = default;
  virtual void reconcile(SinkList& sinks, const DelayBuffer& buffer, Instant now) = 0;
};

class Playout {
 public:
  static constexpr std::chrono::milliseconds kTickPeriod{2};
  static constexpr uint32_t kTicksPerReconcile = 125;  // every 250 ms

  Playout(std::string input, SharedState& state, TagChannel& channel, Reconciler& reconciler);

  // Task start: the first reconcile.
  void start(Instant now);
  void tick(Instant now);

  const DelayBuffer& buffer() const { return m_buffer; }
  const SinkList& sinks() const { return m_sinks; }
  bool primary() const { return m_primary; }

 private:
  void apply_target_change(uint64_t target, Instant now);
  bool update_build_progress(uint64_t target, Instant now);
  void play_out(uint64_t target, Instant now);
  void send_to_sinks(const FlvTag& tag, Instant now);
  void report_closed(const DestinationSink& sink);

  const std::string m_input;
  const bool m_primary;
  SharedState& m_state;
  TagChannel& m_channel;
  Reconciler& m_reconciler;
  DelayBuffer m_buffer;
  SinkList m_sinks;
};

}  // namespace vornell

#pragma once
// The playout of one output: drains the ingest channel into the delay buffer and, on every tick,
// plays each tag to every running destination once it is target_delay_ms old, with the spacing it
// arrived with. Seeks back into history when the delay rises, jumps forward when it falls, builds
// when history is too short, and publishes mode and buffer figures (primary input only).
//
// The output outlives its source. When the encoder stops, the playout plays what it still holds
// (the delayed tail) at the delay it was running, then waits a short grace; a source that begins
// before that ends joins this output, so a drop-out shows to viewers as a pause of its own length
// and the destinations never see a new publish. Only then, or at once when the streamer chose to
// cut (finish_tail off, or skip to live during the tail), does the output end.
//
// Playout is a plain object: tick() takes the time as a parameter and does no waiting, so every
// rule is tested exactly. next_wake() says when the next tick is needed; PlayoutTask sleeps until
// then, or until a source's start or end or a control operation wakes it. While a source sends,
// the ingest ticks after each batch it reads and wakes for the held tags that fall due before its
// next read (PlayoutTask::pause_between_reads).

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rtmp_engine/delay_buffer.h"
#include "rtmp_engine/tag_channel.h"
#include "state/engine_state.h"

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
  // The same, but the tag may wait for the next flush(): the tags of one tick reach the
  // destination in one write.
  virtual bool queue(const FlvTag& tag, Instant now) { return write(tag, now); }
  // Moves queued output along; same result as write().
  virtual bool flush(Instant now) = 0;
  // Priming: the FLV file header first, unframed; then tags through write(); then end_priming().
  virtual bool write_header(std::span<const uint8_t> bytes, Instant now) = 0;
  virtual void end_priming() {}

  // Ending cleanly: drain() moves queued output along and says whether everything was handed
  // over; close_input() ends the destination's input so that it finishes its session; exited()
  // says whether it has. Dropping a sink ends it at once.
  virtual bool drain(Instant now) { return !alive() || flush(now); }  // true: all handed over
  virtual void close_input() {}
  virtual bool exited() { return true; }
  // Output the pipe has not taken yet: the playout comes back soon to move it along.
  virtual bool has_backlog() const { return false; }

  // The last lines the destination's program wrote about itself (why it failed), as one line; may
  // be empty.
  virtual std::string last_error_line() { return {}; }
  // Why the output closed (the system's text for a failed write); empty while it is alive.
  virtual std::string write_error() const { return "closed"; }
};

using SinkList = std::vector<std::unique_ptr<DestinationSink>>;

// After a "closed" or "failed" line: the destination's own last word on why, on a line of its own.
void report_last_error(DestinationSink& sink);

// Keeps the sink list in line with the wanted destinations: stops unwanted ones, starts and primes
// missing ones from the buffer's history.
class Reconciler {
 public:
  virtual ~Reconciler() = default;
  virtual void reconcile(SinkList& sinks, const DelayBuffer& buffer, Instant now) = 0;
};

// How an output ended.
enum class OutputEnd {
  running,   // not ended
  finished,  // the tail played and no source came back within the grace: end each session cleanly
  cut,       // the streamer cut it (finish_tail off, or skip to live during the tail): end at once
};

class Playout {
 public:
  // Destinations are reconciled, and the buffer figures published, at least this often.
  static constexpr std::chrono::milliseconds kReconcilePeriod{250};
  static constexpr std::chrono::milliseconds kStatusPeriod{250};
  // How soon a destination whose pipe was full is offered its backlog again.
  static constexpr std::chrono::milliseconds kBacklogRetry{2};
  // After the tail has played (at once at delay 0), how long the destinations stay connected for a
  // source to come back. An encoder restart (OBS restarting its output, a crash and relaunch)
  // takes a few seconds; much longer and viewers would watch a frozen picture with no end in sight,
  // while the platforms start to drop the idle session on their own.
  static constexpr std::chrono::seconds kSourceGrace{5};
  // After a dump, how long playout waits for a video key frame before it resumes anyway. A
  // source that never flags one would otherwise stay silent to its end; streaming encoders send
  // one every 2 s or sooner.
  static constexpr std::chrono::seconds kKeyFrameWait{2};

  Playout(std::string input, SharedState& state, TagChannel& channel, Reconciler& reconciler);
  ~Playout();
  Playout(const Playout&) = delete;
  Playout& operator=(const Playout&) = delete;

  // Task start: the first reconcile.
  void start(Instant now);
  void tick(Instant now);
  // When the next pending tag is due (paced as it arrived); nothing while none is pending.
  std::optional<Instant> next_due() const;
  // The latest time the next tick may come: the next held tag's due time, the reconcile and
  // status deadlines, a backlog to move, the end of the grace. Never before `now`. A due time
  // from `left_to_ingest_from` on does not count: the ingest wakes by then and plays it.
  Instant next_wake(Instant now, Instant left_to_ingest_from = Instant::max()) const;

  // When the next tick reconciles the destinations (starts missing ones).
  Instant next_reconcile() const { return m_next_reconcile; }

  const DelayBuffer& buffer() const { return m_buffer; }
  const std::string& input() const { return m_input; }
  const SinkList& sinks() const { return m_sinks; }
  bool primary() const { return m_primary; }

  // Set once the output ended; ticks do nothing after that. The owner then ends the destinations
  // it takes (cleanly after `finished`, at once after `cut`).
  OutputEnd end() const { return m_end; }
  SinkList take_sinks() { return std::move(m_sinks); }

 private:
  void apply_target_change(uint64_t target, Instant now);
  bool update_build_progress(uint64_t target, Instant now);
  void play_out(uint64_t target, Instant now);
  void queue_to_sinks(const FlvTag& tag, Instant now);
  // Writes what each destination has queued; reports the ones that closed.
  void flush_sinks(Instant now);
  void report_closed(DestinationSink& sink);
  // Follows the sources' start and end marks; false when the tick should stop here.
  bool follow_sources(const TagChannel::Sources& sources, Instant now);
  bool source_gone() const { return m_source_ended_at.has_value(); }
  // Milliseconds until the last held tag is due (0 when nothing is held or the output is live).
  uint64_t tail_ms(uint64_t target, Instant now) const;
  void publish_tail_ms(uint64_t tail);
  // Ends the output unless a source has just begun; resets the status.
  bool try_end(OutputEnd how);
  // The grace ends at `idle_since` + kSourceGrace; nothing while the output does not wait in it.
  void set_idle_since(std::optional<Instant> idle_since);
  // Takes the dump requests this output has not taken yet; says by when it ticks again.
  std::vector<DumpRequest> take_dump_requests(EngineState& s, Instant now);
  void leave_dump_takers(EngineState& s);
  // Erases the newest `request.ms` of held stream (see the dump rules in playout.cpp).
  void apply_dump(const DumpRequest& request, Instant now);
  // Where the newest `length` of stream up to `at` that no earlier cut removed begins.
  Instant cut_start(Instant at, Clock::duration length) const;
  // How much of [from, to) no earlier cut removed.
  Clock::duration uncut_between(Instant from, Instant to) const;
  // While a dump's drop runs, drops what arrived from index `from` on, sequence headers aside,
  // until the tag the stream resumes with.
  void drop_until_key_frame(size_t from);
  bool resumes_stream(const FlvTag& tag) const;
  // Ends the drop (`at` closes its cut) without waiting for a key frame.
  void end_drop(Instant at);

  // Where jumps land (see the rules in playout.cpp): the index playout goes on from.
  // `key` moved back over the key frames of other tracks with its timestamp, not below `floor`.
  size_t group_start(size_t key, size_t floor) const;
  // For a jump forward to index `at` (from read_idx, up to tags.size() for live).
  size_t land_forward(size_t at) const;
  // For a jump back to history index `at` (0 for a build) from `old_read_idx`.
  size_t land_backward(size_t at, size_t old_read_idx) const;
  // Moves read_idx forward to `land`, handing on the codec configuration jumped over.
  void jump_forward_to(size_t land, Instant now);
  void skip_to_live(Instant now);
  // The front tag is the newest key frame played: trimming stops there.
  bool holds_newest_played_key_frame() const;

  // Removed stream in capture time, oldest first; `to` is Instant::max() while its drop runs.
  struct Cut {
    Instant from;
    Instant to;
  };
  // The drop that follows a dump's cut until the stream can resume cleanly.
  struct KeyFrameDrop {
    Instant resume_by;  // the press + kKeyFrameWait: the next tag from then on resumes anyway
    bool audio_only;    // no video held: the first audio tag resumes
  };

  const std::string m_input;
  const bool m_primary;
  SharedState& m_state;
  TagChannel& m_channel;
  Reconciler& m_reconciler;
  DelayBuffer m_buffer;
  SinkList m_sinks;

  uint64_t m_generation = 0;                 // of the source last seen
  std::optional<Instant> m_source_ended_at;  // set while no source is sending
  std::optional<Instant> m_idle_since;       // the tail has played: the grace runs from here
  uint64_t m_published_tail_ms = 0;
  std::optional<Instant> m_published_grace_end;
  // Which output this is among the dump takers (EngineState::dump_takers), while it is one.
  const uint64_t m_output_id;
  bool m_takes_dumps = false;
  std::vector<Cut> m_cuts;
  std::optional<KeyFrameDrop> m_drop;
  // A source of this output has sent a video key frame: jumps land on key frames from then on.
  bool m_key_frames = false;
  Instant m_next_reconcile{};
  OutputEnd m_end = OutputEnd::running;
};

}  // namespace vornell

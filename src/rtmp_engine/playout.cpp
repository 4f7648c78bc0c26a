#include "rtmp_engine/playout.h"

#include <algorithm>
#include <atomic>

#include "base/log.h"

namespace vornell {
namespace {

uint64_t next_output_id() {
  static std::atomic<uint64_t> last{0};
  return ++last;
}

}  // namespace

void report_last_error(DestinationSink& sink) {
  const std::string line = sink.last_error_line();
  if (!line.empty()) log_error("Destination ", sink.name(), " said: ", line);
}

Playout::Playout(std::string input, SharedState& state, TagChannel& channel, Reconciler& reconciler)
    : m_input(std::move(input)),
      m_primary(m_input == kPrimaryInput),
      m_state(state),
      m_channel(channel),
      m_reconciler(reconciler),
      m_output_id(next_output_id()) {}

Playout::~Playout() {
  if (!m_takes_dumps) return;
  m_state.write([this](EngineState& s) { leave_dump_takers(s); });
  PlayoutWake::instance().notify();  // an answer waiting for this output stops waiting
}

void Playout::start(Instant now) {
  // From its start on, this output takes the dumps asked for: one asked for before was meant for
  // a stream that is gone, and never cuts into this one.
  m_state.write([&](EngineState& s) {
    s.dump_takers.push_back({m_output_id, s.dump_serial, now + kReconcilePeriod});
  });
  m_takes_dumps = true;
  m_reconciler.reconcile(m_sinks, m_buffer, now);
  m_next_reconcile = now + kReconcilePeriod;
}

std::optional<Instant> Playout::next_due() const {
  const DelayBuffer& b = m_buffer;
  if (b.read_idx >= b.tags.size()) return std::nullopt;
  const FlvTag& tag = b.tags[b.read_idx];
  Instant due = tag.arrival() + std::chrono::milliseconds(b.prev_target_ms);
  if (b.prev_target_ms > 0 && b.pace_clock && b.last_played_arrival &&
      tag.arrival() >= *b.last_played_arrival) {
    due = std::max(due, *b.pace_clock + (tag.arrival() - *b.last_played_arrival));
  }
  return due;
}

Instant Playout::next_wake(Instant now, Instant left_to_ingest_from) const {
  Instant wake = std::min(m_next_reconcile, now + kStatusPeriod);
  for (const auto& sink : m_sinks) {
    if (sink->alive() && sink->has_backlog()) wake = std::min(wake, now + kBacklogRetry);
  }
  if (auto due = next_due(); due && *due < left_to_ingest_from) wake = std::min(wake, *due);
  if (m_idle_since) wake = std::min(wake, *m_idle_since + kSourceGrace);
  return std::max(wake, now);
}

void Playout::tick(Instant now) {
  if (m_end != OutputEnd::running) return;
  DelayBuffer& b = m_buffer;

  const size_t drained_from = b.tags.size();
  const TagChannel::Sources sources = m_channel.drain_into(b.tags);
  for (size_t i = drained_from; i < b.tags.size() && !m_key_frames; ++i) {
    m_key_frames = is_video_key_frame(b.tags[i]);
  }
  if (m_drop) drop_until_key_frame(drained_from);
  if (!follow_sources(sources, now)) return;

  // Destinations are started and restarted while there is something to play: not while the
  // output only waits in its grace for the source to come back.
  const bool has_content = !source_gone() || b.pending() > 0;
  if (now >= m_next_reconcile) {
    if (has_content) m_reconciler.reconcile(m_sinks, b, now);
    m_next_reconcile = now + kReconcilePeriod;
  }

  // Output queued by earlier ticks moves on even when nothing new is due.
  flush_sinks(now);

  // The streamer's requests, taken in one write section: a tick takes the write lock once for them.
  bool skipped = false;
  std::vector<DumpRequest> dumps;
  m_state.write([&](EngineState& s) {
    dumps = take_dump_requests(s, now);
    if (!s.skip_requested) return;
    s.skip_requested = false;
    skipped = true;
  });
  if (skipped) {
    skip_to_live(now);
    m_cuts.clear();
    m_drop.reset();
  }
  // Skip to live while the tail plays is the panic path: nothing more of it airs.
  if (skipped && source_gone()) {
    log_info("[", m_input, "] Skip to live during the delayed tail: output cut");
    if (try_end(OutputEnd::cut)) return;
  }

  if (!dumps.empty()) {
    for (const DumpRequest& request : dumps) apply_dump(request, now);
    PlayoutWake::instance().notify();  // the answers waiting for them
  }

  auto [target, protect] = m_state.read([](const EngineState& s) {
    return std::pair{s.target_delay_ms, s.protective_buffer_secs};
  });
  const uint64_t retention_ms = std::max<uint64_t>(uint64_t{protect} * 1000, target);

  // Pending tags are never trimmed, however old: they have not been played yet. Nor is the newest
  // key frame played and what follows it: a destination that starts now begins there.
  while (!b.tags.empty() && b.read_idx > 0 && age_ms(b.tags.front(), now) > retention_ms &&
         !holds_newest_played_key_frame()) {
    b.drop_front(1);
  }

  if (m_primary) {
    uint32_t filled = 0;
    if (!b.tags.empty()) {
      auto secs = std::chrono::duration_cast<std::chrono::seconds>(age_of(b.tags.front(), now));
      filled = static_cast<uint32_t>(std::min<int64_t>(protect, secs.count()));
    }
    m_state.write([&](EngineState& s) { s.buffer_filled_secs = filled; });
  }

  if (target != b.prev_target_ms) apply_target_change(target, now);
  if (update_build_progress(target, now)) play_out(target, now);
  if (!source_gone()) return;

  publish_tail_ms(tail_ms(target, now));
  if (b.pending() > 0) {
    // A delay raised during the grace holds stream again: it plays as a tail of its own, and the
    // whole grace follows it.
    set_idle_since(std::nullopt);
    return;
  }
  if (!m_idle_since) set_idle_since(now);
  if (now - *m_idle_since >= kSourceGrace) try_end(OutputEnd::finished);
}

void Playout::set_idle_since(std::optional<Instant> idle_since) {
  m_idle_since = idle_since;
  if (!m_primary) return;
  std::optional<Instant> grace_end;
  if (idle_since) grace_end = *idle_since + kSourceGrace;
  if (grace_end == m_published_grace_end) return;
  m_published_grace_end = grace_end;
  m_state.write([grace_end](EngineState& s) { s.grace_ends_at = grace_end; });
}

bool Playout::follow_sources(const TagChannel::Sources& sources, Instant now) {
  if (sources.generation != m_generation) {
    if (m_source_ended_at) {
      const auto gap =
          std::chrono::duration_cast<std::chrono::milliseconds>(now - *m_source_ended_at);
      log_info("[", m_input, "] Source back after ", gap.count(),
               "ms: drop-out bridged, destinations stay connected");
      m_source_ended_at.reset();
      set_idle_since(std::nullopt);
      publish_tail_ms(0);
    }
    m_generation = sources.generation;
  }
  // Before the first source began there is nothing to end.
  if (sources.open || m_generation == 0 || m_source_ended_at) return true;

  m_source_ended_at = now;
  // No key frame of that stream is coming; a source that comes back starts with its own.
  if (m_drop) end_drop(now);
  const bool finish = m_state.read([](const EngineState& s) { return s.finish_tail; });
  if (!finish) return !try_end(OutputEnd::cut);
  const uint64_t tail = tail_ms(m_buffer.prev_target_ms, now);
  if (tail > 0) {
    log_info("[", m_input, "] Source ended: playing the delayed tail (", tail,
             "ms) before the output ends");
  } else {
    log_info("[", m_input, "] Source ended: destinations stay connected for ", kSourceGrace.count(),
             "s in case it comes back");
  }
  return true;
}

uint64_t Playout::tail_ms(uint64_t target, Instant now) const {
  const DelayBuffer& b = m_buffer;
  if (b.pending() == 0 || target == 0) return 0;
  const Instant due = b.tags.back().arrival() + std::chrono::milliseconds(target);
  if (due <= now) return 0;
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(due - now).count());
}

void Playout::publish_tail_ms(uint64_t tail) {
  if (!m_primary || tail == m_published_tail_ms) return;
  m_published_tail_ms = tail;
  m_state.write([tail](EngineState& s) { s.tail_remaining_ms = tail; });
}

bool Playout::try_end(OutputEnd how) {
  // Under the channel's lock: a source that begins from here on starts an output of its own, and
  // the status it sets is never overwritten by this reset.
  const bool ended = m_channel.finish_if_idle([this] {
    m_state.write([this](EngineState& s) {
      leave_dump_takers(s);
      if (!m_primary) return;
      s.is_connected = false;
      s.connected_since.reset();
      s.measured_bitrate_bps = 0;
      s.buffer_filled_secs = 0;
      s.packets_in = 0;
      s.packets_out = 0;
      s.mode = mode::disconnected;
      s.tail_remaining_ms = 0;
      s.grace_ends_at.reset();
    });
  });
  if (!ended) return false;
  PlayoutWake::instance().notify();  // an answer waiting for this output stops waiting
  m_end = how;
  m_published_tail_ms = 0;
  m_published_grace_end.reset();
  m_idle_since.reset();
  m_drop.reset();
  m_cuts.clear();
  m_buffer.clear();
  if (how == OutputEnd::finished) log_info("[", m_input, "] Delayed tail played: output ended");
  log_info("[", m_input, "] Source disconnected.");
  return true;
}

void Playout::apply_target_change(uint64_t target, Instant now) {
  DelayBuffer& b = m_buffer;
  const uint64_t old_target = b.prev_target_ms;
  b.prev_target_ms = target;
  b.reset_pacing();
  // The read position moves: what plays next is no longer the picture after the cut.
  if (m_drop) end_drop(now);

  auto set_mode = [&](const char* mode, double progress) {
    if (!m_primary) return;
    m_state.write([&](EngineState& s) {
      s.mode = mode ? mode : s.undelayed_mode();
      s.build_progress = progress;
    });
  };

  if (target == 0) {
    // Live: everything buffered becomes history and playout continues with the newest tags, from
    // the group of pictures the newest one belongs to.
    jump_forward_to(land_forward(b.tags.size()), now);
    set_mode(nullptr, 0.0);
    return;
  }

  if (target < old_target) {
    size_t i = b.read_idx;
    while (i < b.tags.size() && age_ms(b.tags[i], now) > target) ++i;
    jump_forward_to(land_forward(i), now);
    set_mode(mode::vornell, 1.0);
    log_info("[", m_input, "] Delay ", old_target, "\u2192", target,
             "ms: seek forward to read_idx ", b.read_idx, " (jump-forward)");
    return;
  }

  // Raised: step back to the newest history tag that is old enough, if there is one.
  std::optional<size_t> found;
  if (b.read_idx == 0) {
    if (!b.tags.empty() && age_ms(b.tags[0], now) >= target) found = 0;
  } else {
    for (size_t i = b.read_idx; i-- > 0;) {
      if (age_ms(b.tags[i], now) >= target) {
        found = i;
        break;
      }
    }
  }
  const size_t old_read_idx = b.read_idx;
  if (found) {
    b.read_idx = land_backward(*found, old_read_idx);
    set_mode(mode::vornell, 1.0);
    log_info("[", m_input, "] Delay ", old_target, "\u2192", target,
             "ms: seek backward to read_idx ", b.read_idx,
             b.read_idx <= *found ? " (instant)" : " (from the next key frame)");
  } else {
    b.read_idx = land_backward(0, old_read_idx);
    set_mode(mode::building, 0.0);
    uint64_t available = b.tags.empty() ? 0 : age_ms(b.tags.front(), now);
    log_info("[", m_input, "] Delay ", old_target, "\u2192", target, "ms: insufficient buffer (",
             available, "ms available), entering build");
  }
}

// While building nothing can be due yet; returns false to end the tick there.
bool Playout::update_build_progress(uint64_t target, Instant now) {
  if (target == 0) return true;
  bool building = m_state.read([](const EngineState& s) { return s.mode == mode::building; });
  if (!building) return true;

  const DelayBuffer& b = m_buffer;
  double progress = 0.0;
  if (b.read_idx < b.tags.size()) {
    progress = std::min(
        1.0, static_cast<double>(age_ms(b.tags[b.read_idx], now)) / static_cast<double>(target));
  }
  if (progress >= 1.0) {
    if (m_primary) {
      m_state.write([](EngineState& s) {
        s.mode = mode::vornell;
        s.build_progress = 1.0;
      });
    }
    return true;
  }
  if (m_primary) m_state.write([&](EngineState& s) { s.build_progress = progress; });
  return false;
}

void Playout::play_out(uint64_t target, Instant now) {
  DelayBuffer& b = m_buffer;
  const auto target_duration = std::chrono::milliseconds(target);
  uint64_t played = 0;

  while (b.read_idx < b.tags.size()) {
    const FlvTag& tag = b.tags[b.read_idx];
    bool ready = target == 0 || age_of(tag, now) >= target_duration;
    // Paced: leave no sooner after the previous tag than it arrived after it. After a stall the
    // pace clock lags, so the backlog leaves as fast as ticks allow until it has caught up. Live
    // output leaves as it arrives, which is its pace: measured against the pace clock, a tag
    // played a few microseconds sooner after its arrival than the first one was would wait for
    // that difference.
    bool in_sequence =
        b.pace_clock && b.last_played_arrival && tag.arrival() >= *b.last_played_arrival;
    bool paced = target == 0 || !in_sequence ||
                 (now - *b.pace_clock) >= (tag.arrival() - *b.last_played_arrival);
    if (!ready || !paced) break;

    ++b.read_idx;
    queue_to_sinks(tag, now);
    if (in_sequence) {
      *b.pace_clock += tag.arrival() - *b.last_played_arrival;
    } else {
      // From its due time, not from when this tick came: anchored at `now`, the wake-up's own
      // lateness would be added to every later tag's due time as well.
      b.pace_clock = std::min(now, tag.arrival() + target_duration);
    }
    b.last_played_arrival = tag.arrival();
    ++played;
  }

  if (played == 0) return;
  flush_sinks(now);
  if (m_primary) m_state.write([&](EngineState& s) { s.packets_out += played; });
}

std::vector<DumpRequest> Playout::take_dump_requests(EngineState& s, Instant now) {
  std::vector<DumpRequest> taken;
  auto me = std::find_if(s.dump_takers.begin(), s.dump_takers.end(),
                         [this](const DumpTaker& t) { return t.output == m_output_id; });
  if (me == s.dump_takers.end()) return taken;
  // The playout ticks at least this often (next_wake), and at once when a request wakes it.
  me->tick_by = now + kStatusPeriod;
  if (me->taken == s.dump_serial) return taken;
  for (const DumpRequest& r : s.dump_requests) {
    if (r.serial > me->taken) taken.push_back(r);
  }
  me->taken = s.dump_serial;
  s.forget_taken_dumps();
  return taken;
}

void Playout::leave_dump_takers(EngineState& s) {
  std::erase_if(s.dump_takers, [this](const DumpTaker& t) { return t.output == m_output_id; });
  s.forget_taken_dumps();
  m_takes_dumps = false;
}

// A dump erases the newest `ms` of the stream that is still held and that no earlier dump
// removed, measured back from the press: every pending tag captured in that stretch, and, from
// the press on, the rest of the group of pictures it cut into, so that the next picture played is
// a key frame. Audio is cut at the same points and resumes with that key frame, so sound and
// picture resume together; codec configuration is always kept. An earlier cut that has not aired
// is stepped over, not counted: two presses in quick succession remove twice the length, and a
// press long after the first removes the newest stretch again, leaving what came between. The
// target delay stays: viewers see the stream stop at the cut for as long as was removed, then go
// on. Played history is never touched.
void Playout::apply_dump(const DumpRequest& request, Instant now) {
  DelayBuffer& b = m_buffer;
  const Instant press = request.at;
  const Instant from = cut_start(press, std::chrono::milliseconds(request.ms));
  // Cuts older than everything held can no longer matter.
  if (!b.tags.empty()) {
    const Instant oldest = b.tags.front().arrival();
    std::erase_if(m_cuts, [oldest](const Cut& c) { return c.to < oldest; });
  }

  size_t first = b.read_idx;
  while (first < b.tags.size() && b.tags[first].arrival() < from) ++first;
  size_t removed = 0;
  for (size_t i = first; i < b.tags.size() && b.tags[i].arrival() <= press; ++i) {
    if (!is_codec_config(b.tags[i])) ++removed;
  }
  if (removed == 0) {
    log_info("[", m_input, "] Dump: nothing held back to remove");
    return;
  }

  // What was removed: the stretch from the cut (or from the oldest held tag, when less was held)
  // to the press (or to the source's end, when it ended before), less the earlier cuts within.
  const Instant held_from = std::max(from, b.tags[b.read_idx].arrival());
  const Instant held_to = source_gone() ? std::min(press, *m_source_ended_at) : press;
  const auto removed_ms = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(uncut_between(held_from, held_to))
          .count());
  // Audio only: there is no key frame to wait for.
  const bool has_video = std::any_of(b.tags.rbegin(), b.tags.rend(), [](const FlvTag& tag) {
    const FlvTagInfo info = tag_info(tag);
    return info.kind == MediaKind::video && !info.is_codec_config();
  });

  // Codec configuration in the removed part still describes what follows: it stays in place.
  size_t keep = first;
  size_t after_press = b.tags.size();
  for (size_t i = first; i < b.tags.size(); ++i) {
    const bool in_cut = b.tags[i].arrival() <= press;
    if (!in_cut && after_press == b.tags.size()) after_press = keep;
    if (in_cut && !is_codec_config(b.tags[i])) continue;
    if (keep != i) b.tags[keep] = std::move(b.tags[i]);
    ++keep;
  }
  if (after_press == b.tags.size()) after_press = keep;
  b.tags.erase(b.tags.begin() + static_cast<std::ptrdiff_t>(keep), b.tags.end());

  // The new cut takes in the earlier ones it reaches, and stays open while its drop runs.
  Cut cut{from, Instant::max()};
  std::erase_if(m_cuts, [&cut](const Cut& c) {
    if (c.to <= cut.from) return false;
    cut.from = std::min(cut.from, c.from);
    return true;
  });
  m_cuts.push_back(cut);
  m_drop = KeyFrameDrop{press + kKeyFrameWait, !has_video};
  drop_until_key_frame(after_press);

  if (m_primary) {
    m_state.write([&](EngineState& s) {
      ++s.dump_count;
      s.last_dump_ms = removed_ms;
      s.last_dump_at = now;
    });
  }
  log_info("[", m_input, "] Dump: removed ", removed_ms, "ms of stream (", removed,
           " tags) before it aired");
}

Instant Playout::cut_start(Instant at, Clock::duration length) const {
  Instant cursor = at;
  for (auto it = m_cuts.rbegin(); it != m_cuts.rend(); ++it) {
    if (it->from >= cursor) continue;
    if (it->to < cursor) {
      const Clock::duration uncut = cursor - it->to;
      if (uncut >= length) break;
      length -= uncut;
    }
    cursor = it->from;
  }
  return cursor - length;
}

Clock::duration Playout::uncut_between(Instant from, Instant to) const {
  if (to <= from) return Clock::duration::zero();
  Clock::duration uncut = to - from;
  for (const Cut& c : m_cuts) {
    const Instant lo = std::max(from, c.from);
    const Instant hi = std::min(to, c.to);
    if (hi > lo) uncut -= hi - lo;
  }
  return uncut;
}

void Playout::drop_until_key_frame(size_t from) {
  std::deque<FlvTag>& tags = m_buffer.tags;
  size_t keep = from;
  for (size_t i = from; i < tags.size(); ++i) {
    if (m_drop && resumes_stream(tags[i])) end_drop(tags[i].arrival());
    const bool wanted = !m_drop || is_codec_config(tags[i]);
    if (!wanted) continue;
    if (keep != i) tags[keep] = std::move(tags[i]);
    ++keep;
  }
  tags.erase(tags.begin() + static_cast<std::ptrdiff_t>(keep), tags.end());
}

// A video key frame resumes the stream. Audio resumes with it, so that sound and picture come back
// together, except when there is no video to wait for: then the first audio tag past the cut.
// A source that sends video but never flags a key frame resumes kKeyFrameWait after the press,
// with whatever comes then: a picture that builds up from grey for a moment is better than
// silence to the end of the stream.
bool Playout::resumes_stream(const FlvTag& tag) const {
  const FlvTagInfo info = tag_info(tag);
  if (info.is_codec_config()) return false;
  if (info.key_frame || tag.arrival() >= m_drop->resume_by) return true;
  return m_drop->audio_only && info.kind == MediaKind::audio;
}

void Playout::end_drop(Instant at) {
  m_drop.reset();
  if (!m_cuts.empty() && m_cuts.back().to == Instant::max()) m_cuts.back().to = at;
}

// ---- Where jumps land ----
//
// A picture between two key frames refers to the ones before it: a destination that is handed one
// without them shows a smeared picture until the next key frame. So every jump of the read
// position (a lower delay, live, skip to live, a raise, a build) lands on a video key frame, and
// the choice is the key frame at or before the asked point, never the next one after it:
//  - Forward (lower, live, skip): the key frame and what follows it up to the asked point are
//    already due, and leave at once (the backlog rule of play_out); from the asked point on, the
//    stream plays at the asked delay. Viewers see the cut land on a clean picture with no pause,
//    and the delay shown is the delay the destinations get once that catch-up has left (one
//    tick). Dropping until the next key frame instead would stall every destination for up to a
//    key-frame interval: the platforms' players run dry and show it as buffering, and the viewers
//    end up that much further behind anyway. Holding the extra delay instead would show a delay
//    that is not the one set.
//    When the asked point lies in the group of pictures playing now (no key frame between the read
//    position and it), nothing is jumped over: the rest of that group leaves at once.
//  - Backward (raise, build): the key frame at or before the tag that is old enough; the group
//    from there up to that tag leaves at once, so nothing airs sooner after capture than the delay
//    asked. When history holds no such key frame, the next one that was played already, else the
//    read position stays and the output pauses until it is old enough.
// An output whose source has sent no key frame (audio alone, or video that flags none) jumps exactly
// to the asked point, as it always did. A key frame is moved back over the key frames of other tracks
// with the same timestamp just before it, so that every track of a multitrack stream starts clean.

size_t Playout::group_start(size_t key, size_t floor) const {
  const std::deque<FlvTag>& tags = m_buffer.tags;
  const uint32_t ts = tags[key].timestamp();
  while (key > floor && tags[key - 1].timestamp() == ts && is_video_key_frame(tags[key - 1])) --key;
  return key;
}

size_t Playout::land_forward(size_t at) const {
  const DelayBuffer& b = m_buffer;
  if (!m_key_frames) return at;
  for (size_t i = std::min(at + 1, b.tags.size()); i-- > b.read_idx;) {
    if (is_video_key_frame(b.tags[i])) return group_start(i, b.read_idx);
  }
  return b.read_idx;
}

size_t Playout::land_backward(size_t at, size_t old_read_idx) const {
  const DelayBuffer& b = m_buffer;
  if (!m_key_frames) return at;
  for (size_t i = std::min(at + 1, b.tags.size()); i-- > 0;) {
    if (is_video_key_frame(b.tags[i])) return group_start(i, 0);
  }
  for (size_t i = at + 1; i < old_read_idx && i < b.tags.size(); ++i) {
    if (is_video_key_frame(b.tags[i])) return i;
  }
  return std::min(old_read_idx, b.tags.size());
}

void Playout::jump_forward_to(size_t land, Instant now) {
  DelayBuffer& b = m_buffer;
  // Codec configuration jumped over still describes what follows: the destinations get it first.
  for (size_t i = b.read_idx; i < land; ++i) {
    if (is_codec_config(b.tags[i])) queue_to_sinks(b.tags[i], now);
  }
  b.read_idx = land;
}

void Playout::skip_to_live(Instant now) {
  DelayBuffer& b = m_buffer;
  // History goes (a later raise builds again); of what is pending, only the group of pictures the
  // newest tag belongs to stays, and it leaves at once.
  jump_forward_to(land_forward(b.tags.size()), now);
  b.drop_front(b.read_idx);
  b.reset_pacing();
}

bool Playout::holds_newest_played_key_frame() const {
  const DelayBuffer& b = m_buffer;
  if (!is_video_key_frame(b.tags.front())) return false;
  for (size_t i = 1; i < b.read_idx; ++i) {
    if (is_video_key_frame(b.tags[i])) return false;
  }
  return true;
}

void Playout::flush_sinks(Instant now) {
  for (auto& sink : m_sinks) {
    if (sink->alive() && !sink->flush(now)) report_closed(*sink);
  }
}

void Playout::queue_to_sinks(const FlvTag& tag, Instant now) {
  for (auto& sink : m_sinks) {
    if (sink->alive() && !sink->queue(tag, now)) report_closed(*sink);
  }
}

void Playout::report_closed(DestinationSink& sink) {
  log_error("Destination ", sink.name(), " closed");
  report_last_error(sink);
}

}  // namespace vornell

#pragma once
// The time buffer of one source connection: every tag received, oldest first. Tags before read_idx
// are history (played, or jumped over); tags from read_idx on are pending.

#include <cstdint>
#include <deque>
#include <optional>

#include "rtmp_engine/flv.h"

namespace vornell {

struct DelayBuffer {
  std::deque<FlvTag> tags;
  size_t read_idx = 0;
  // Virtual send time and arrival of the last played tag; both absent after any seek, skip or live
  // switch, so that playout restarts its pacing from the next tag.
  std::optional<Instant> pace_clock;
  std::optional<Instant> last_played_arrival;
  uint64_t prev_target_ms = 0;

  size_t pending() const { return tags.size() - read_idx; }
  void reset_pacing() {
    pace_clock.reset();
    last_played_arrival.reset();
  }
};

// Age of a tag at `now` (never negative).
inline Clock::duration age_of(const FlvTag& tag, Instant now) {
  return now > tag.arrival() ? now - tag.arrival() : Clock::duration::zero();
}
inline uint64_t age_ms(const FlvTag& tag, Instant now) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(age_of(tag, now)).count());
}

}  // namespace vornell

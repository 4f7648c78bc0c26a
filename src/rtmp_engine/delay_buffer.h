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

  // The codec configuration in force before tags.front(): what the tags that have left the front
  // set up. A destination that starts mid-stream needs it, and the tags that carried it may be
  // long gone (the stream's first headers leave with the oldest history).
  CodecConfigs configs_before;

  size_t pending() const { return tags.size() - read_idx; }
  void reset_pacing() {
    pace_clock.reset();
    last_played_arrival.reset();
  }
  // Removes the `count` oldest tags, remembering the configuration they carried.
  void drop_front(size_t count);
  // Forgets every tag and the configuration they set up (the output ended).
  void clear();
  // The configuration in force where tags[index] plays: what a destination starting there needs
  // first. Computed from the buffer, not from what the ingest last read, so it is the one the
  // pictures at that point were coded with even when the encoder has since changed or ended its
  // sequence (the delayed tail).
  CodecConfigs configs_at(size_t index) const;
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

#pragma once
// The one clock of the engine and the live status: monotonic, so that a wall-clock change in the
// middle of a stream never moves a tag's due time.

#include <chrono>

namespace vornell {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

}  // namespace vornell

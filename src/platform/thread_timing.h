#pragma once
// Timed waits that end on time. The playout sleeps until the next held tag is due; by default the
// OS may let such a sleep run late (Linux by its 50 us timer slack, Windows by its ~15.6 ms clock
// tick), and every tag of a delayed stream would leave that much late.

#include "base/clock.h"

namespace vornell::platform {

// Asks the OS to end this thread's timed waits as close to their deadline as it can.
void use_precise_timers_on_this_thread();

// Sleeps until `deadline` and never returns before it. (The C++ runtime of the Windows build ends
// such a sleep up to a millisecond early: a caller that sleeps again for the rest would spin.)
void sleep_until(Instant deadline);

}  // namespace vornell::platform

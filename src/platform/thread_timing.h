#pragma once
// Timed waits that end on time. The playout sleeps until the next held tag is due; by default the
// OS may let such a sleep run late (Linux by its 50 us timer slack, Windows by its ~15.6 ms clock
// tick), and every tag of a delayed stream would leave that much late.

namespace vornell::platform {

// Asks the OS to end this thread's timed waits as close to their deadline as it can.
void use_precise_timers_on_this_thread();

}  // namespace vornell::platform

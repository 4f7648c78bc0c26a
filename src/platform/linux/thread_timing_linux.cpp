#include "platform/thread_timing.h"

#include <sys/prctl.h>

#include <thread>

namespace vornell::platform {

void use_precise_timers_on_this_thread() {
  // 1 ns: the smallest slack there is (0 would mean "the default" again). Best effort.
  ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
}

void sleep_until(Instant deadline) {
  std::this_thread::sleep_until(deadline);  // an absolute wait on the monotonic clock
}

}  // namespace vornell::platform

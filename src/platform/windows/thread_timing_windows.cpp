#include "platform/thread_timing.h"

#include <windows.h>
#include <timeapi.h>

#include <thread>

namespace vornell::platform {

void use_precise_timers_on_this_thread() {
  // The timer resolution is the process's (Windows 10 2004 and later), so once is enough; it is
  // given back when the process ends.
  static const bool requested = [] { return timeBeginPeriod(1) == TIMERR_NOERROR; }();
  (void)requested;
}

void sleep_until(Instant deadline) {
  // Whole milliseconds, rounded up: the runtime's sleeps drop the fraction.
  for (Instant now = Clock::now(); now < deadline; now = Clock::now()) {
    std::this_thread::sleep_for(std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
  }
}

}  // namespace vornell::platform

#include "platform/thread_timing.h"

#include <windows.h>
#include <timeapi.h>

#include <thread>

namespace vornell::platform {
namespace {

// Windows 11 gives a process's timer resolution back to the system's ~15.6 ms while the process
// has no visible window (ours in the tray): every held tag would then leave up to a tick late. The
// opt-out is a process setting; looked up at run time, as systems before Windows 10 1709 lack it.
void keep_timer_resolution_while_hidden() {
  using SetInformation = BOOL(WINAPI*)(HANDLE, PROCESS_INFORMATION_CLASS, LPVOID, DWORD);
  HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
  auto set_information = kernel ? reinterpret_cast<SetInformation>(reinterpret_cast<void (*)()>(
                                      ::GetProcAddress(kernel, "SetProcessInformation")))
                                : nullptr;
  if (!set_information) return;
  PROCESS_POWER_THROTTLING_STATE state{};
  state.Version = PROCESS_POWER_THROTTLING_CURRENT_VERSION;
  state.ControlMask = PROCESS_POWER_THROTTLING_IGNORE_TIMER_RESOLUTION;
  state.StateMask = 0;  // in the mask and not in the state: never throttle it
  set_information(::GetCurrentProcess(), ProcessPowerThrottling, &state, sizeof state);
}

}  // namespace

void use_precise_timers_on_this_thread() {
  // The timer resolution is the process's (Windows 10 2004 and later), so once is enough; it is
  // given back when the process ends.
  static const bool requested = [] {
    keep_timer_resolution_while_hidden();
    return timeBeginPeriod(1) == TIMERR_NOERROR;
  }();
  (void)requested;
}

void sleep_until(Instant deadline) {
  // Whole milliseconds, rounded up: the runtime's sleeps drop the fraction.
  for (Instant now = Clock::now(); now < deadline; now = Clock::now()) {
    std::this_thread::sleep_for(std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
  }
}

}  // namespace vornell::platform

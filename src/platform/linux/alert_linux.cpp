#include "platform/alert.h"

namespace vornell::platform {

// The caller's log lines on standard error are the report on Linux: nothing more to show.
void show_alert(Alert) {}

void show_alert_and_wait(const Alert&) {}

}  // namespace vornell::platform

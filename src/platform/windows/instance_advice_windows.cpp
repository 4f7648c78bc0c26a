/*
 * Supplies fixed text telling the user how to end leftover processes by hand.
 */
#include "platform/instance_advice.h"

namespace vornell::platform {

std::string_view end_running_instance_advice() {
  return "Please open Task Manager and end any 'app.exe' or 'vornell.exe' processes, then try "
         "again.";
}

}  // namespace vornell::platform

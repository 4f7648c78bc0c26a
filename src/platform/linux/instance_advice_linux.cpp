/*
 * Supplies the fixed advice on ending a running instance, worded for Linux process tools.
 */
#include "platform/instance_advice.h"

namespace vornell::platform {

std::string_view end_running_instance_advice() {
  return "Please end any running 'vornell' process (for example with `pkill -x vornell` or your "
         "system monitor), then try again.";
}

}  // namespace vornell::platform

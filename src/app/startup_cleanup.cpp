#include "app/startup_cleanup.h"

#include "base/log.h"
#include "base/text.h"
#include "platform/process_list.h"
#include "rtmp_engine/own_processes.h"

namespace vornell {

void cleanup_leftover_processes(std::string_view listen_url) {
  const auto leftovers = find_leftovers(platform::list_processes(), platform::current_process_id(),
                                        platform::current_executable(), listen_url);
  for (const auto& process : leftovers) {
    log_info("Found ghost process: ", ascii_lower(process.image_name), " (PID: ", process.pid,
             "). Killing...");
    platform::terminate_process(process.pid);
  }
}

}  // namespace vornell

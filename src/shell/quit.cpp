/*
 * Ends the program from the tray: stops its FFmpeg children, writes out buffered output, then
 * exits.
 */
#include "shell/quit.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "base/log.h"
#include "platform/process_list.h"
#include "rtmp_engine/own_processes.h"

namespace vornell {

void quit_app() {
  log_info("Tray quit — killing children + terminating.");
  for (const auto& child :
       find_own_ffmpeg_children(platform::list_processes(), platform::current_process_id())) {
    platform::terminate_process(child.pid);
  }
  // std::_Exit runs no destructors or exit handlers, so buffered output could be lost without
  // these flushes.
  std::cout.flush();
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace vornell

#pragma once
// Names for our threads, so that a profiler, top -H or a debugger says who costs what.

#include <string_view>

namespace vornell::platform {

// Names the calling thread. Linux keeps the first 15 bytes; best effort everywhere.
void name_this_thread(std::string_view name);

}  // namespace vornell::platform

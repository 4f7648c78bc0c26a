#pragma once
// What start-up tells the streamer when port 3000 is taken, most likely by an earlier run of the
// program that did not end: how to end it, in the words of this system. (The Windows backend names
// Task Manager and the "app.exe" and "vornell.exe" images.)

#include <string_view>

namespace vornell::platform {

// One sentence, without the "[vornell] " prefix.
std::string_view end_running_instance_advice();

}  // namespace vornell::platform

#pragma once
// Start-up: leftovers of earlier runs (an instance that was killed leaves its FFmpeg children
// behind, and they hold the ports this run needs).

#include <string_view>

namespace vornell {

// Logs and kills every leftover (see find_leftovers), without waiting for it to end.
void cleanup_leftover_processes(std::string_view listen_url);

}  // namespace vornell

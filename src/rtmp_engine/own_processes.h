#pragma once
// Which processes are this program's: FFmpeg listeners and pushers started with exactly the
// engine's command lines, earlier instances of the same executable, and our own FFmpeg children.
// Only such processes are ever ended: on a streamer's machine other FFmpeg jobs (a recording, a
// remux, another tool's encoder) and unrelated programs must be left alone.

#include <string_view>
#include <vector>

#include "platform/process_list.h"

namespace vornell {

// An FFmpeg whose arguments are exactly those of this program's listener on `listen_url` or of
// one of its pushers (to any destination).
bool is_own_ffmpeg(const platform::ProcessEntry& process, std::string_view listen_url);

// Earlier instances of this same executable, and FFmpeg listeners and pushers as this program
// starts them (an instance that was killed leaves its children behind). Never `own_pid`.
std::vector<platform::ProcessEntry> find_leftovers(const std::vector<platform::ProcessEntry>& all,
                                                   int own_pid, std::string_view own_executable,
                                                   std::string_view listen_url);

// This program's own FFmpeg-family children.
std::vector<platform::ProcessEntry> find_own_ffmpeg_children(
    const std::vector<platform::ProcessEntry>& all, int own_pid);

}  // namespace vornell

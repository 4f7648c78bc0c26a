#pragma once
// Where the program keeps its log lines besides the console. The Windows program has no console
// (a GUI program): its lines go to "%APPDATA%\vornell\vornell.log" too, which a streamer can send
// with a report. On Linux the console, or the journal of the session that started the program,
// already keeps them.

#include <filesystem>
#include <optional>

namespace vornell::platform {

// The log file to write (base/log.h: start_log_file), or nullopt where the console is enough.
std::optional<std::filesystem::path> log_file_path();

}  // namespace vornell::platform

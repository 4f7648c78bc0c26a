#pragma once
// Replacing the running program with a newer build and starting that build.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vornell::platform {

// Writes `bytes` as a new executable in the folder of `executable` and renames it over `executable`
// in one step, so the path names either the old program or the complete, executable new one — never
// a half-written file. Returns an error text, or nullopt on success; on failure nothing is left
// behind.
std::optional<std::string> replace_executable(const std::filesystem::path& executable,
                                              std::string_view bytes);

// Starts `program` with no arguments as a process that outlives us: its own session, none of our
// open files (so it can bind the ports we still hold once we are gone), no death signal tied to us.
// Returns an error text (also when the program cannot be executed), or nullopt once it runs.
std::optional<std::string> start_detached(const std::filesystem::path& program);

}  // namespace vornell::platform

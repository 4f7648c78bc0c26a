#pragma once
// File facilities the portable code needs beyond <fstream>.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vornell::platform {

// Replaces `file` with `bytes` atomically: writes a temporary file in the same folder (rename is
// atomic only within one file system), gives it `mode`, flushes it to disk, then renames it over
// `file`. Returns an error text, or nullopt on success. On failure the previous file is left as it
// was and no temporary file remains.
std::optional<std::string> write_file_atomically(const std::filesystem::path& file,
                                                 std::string_view bytes, unsigned mode = 0600);

// Reads a whole file; nullopt if it cannot be opened or read.
std::optional<std::string> read_file(const std::filesystem::path& file);

}  // namespace vornell::platform

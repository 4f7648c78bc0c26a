#pragma once
// Where things are: environment variables and the running executable.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vornell::platform {

// The value of an environment variable, or nullopt when it is not set.
std::optional<std::string> env_var(const char* name);

// The folder holding the running executable, or nullopt if it cannot be determined.
std::optional<std::filesystem::path> executable_dir();

// The running executable's own path, or nullopt.
std::optional<std::filesystem::path> executable_path();

// A path from the program's UTF-8 text and back. On Windows through the wide (UTF-16) form, which
// is what the file system speaks: std::filesystem would convert a char string through the C
// locale, which turns "C:\Users\José" into another folder, or throws.
std::filesystem::path path_from_utf8(std::string_view text);
std::string path_to_utf8(const std::filesystem::path& path);

}  // namespace vornell::platform

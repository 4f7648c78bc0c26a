#pragma once
// Where things are: environment variables and the running executable.

#include <filesystem>
#include <optional>
#include <string>

namespace vornell::platform {

// The value of an environment variable, or nullopt when it is not set.
std::optional<std::string> env_var(const char* name);

// The folder holding the running executable, or nullopt if it cannot be determined.
std::optional<std::filesystem::path> executable_dir();

// The running executable's own path, or nullopt.
std::optional<std::filesystem::path> executable_path();

}  // namespace vornell::platform

#pragma once
// Runs a command line through the shell and returns what it printed (tests only; fixed texts).

#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace vornell::testing {

inline std::string run_output(const std::string& command, int* exit_code = nullptr) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  int status = ::pclose(pipe);
  if (exit_code) *exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

}  // namespace vornell::testing

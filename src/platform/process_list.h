#pragma once
// The running processes, as the system lists them: for finding what an earlier run of this program
// left behind, and this program's own children.

#include <string>
#include <vector>

namespace vornell::platform {

struct ProcessEntry {
  int pid = 0;
  int parent_pid = 0;
  // The executable's file name; the kernel's short name when the executable cannot be read.
  std::string image_name;
  // The executable's full path; empty when it cannot be read (another user's process).
  std::string executable;
  // The arguments the process was started with, its own name first; empty when unreadable.
  std::vector<std::string> command_line;
};

// Every process that can be seen; processes that end while the list is taken are left out.
std::vector<ProcessEntry> list_processes();

int current_process_id();

// This process's executable, in the same form as ProcessEntry::executable; empty when unknown.
std::string current_executable();

// Kills the process at once, without waiting for it to end. False when the signal could not be
// sent.
bool terminate_process(int pid);

}  // namespace vornell::platform

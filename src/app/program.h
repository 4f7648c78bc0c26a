#pragma once
// The program from start to end: the single-instance check, cleanup of leftovers, state, the port,
// the long-running tasks, the desktop shell and its event loop.

#include <functional>

namespace vornell {

class Shell;

struct ProgramHooks {
  // Called once the shell is built, before its event loop runs (tests drive the shell from here).
  std::function<void(Shell&)> shell_built;
};

// Returns the process exit code: 0 at once when another instance of ours runs (it is asked to show
// its mini player instead); 1 when port 3000 cannot be bound or the shell cannot be built; else
// the event loop's code.
int run_program(const ProgramHooks& hooks = {});

}  // namespace vornell

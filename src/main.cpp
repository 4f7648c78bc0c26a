// vornell: holds a live stream back by a delay that can be raised, lowered or dropped while live.
// The whole start-up, from the cleanup of leftovers to the shell's event loop, is run_program();
// the tests start the same sequence with a hook into the shell.
#include "app/program.h"

int main() {
  return vornell::run_program();
}

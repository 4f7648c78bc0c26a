#pragma once
// Descriptors that libraries open for us without close-on-exec (Asio's sockets among them). Every
// descriptor of the program must be close-on-exec: a child (FFmpeg, a WebKit process, the browser
// that xdg-open starts) must never hold our listening socket or a connection of ours.

#include <cstdint>

#include "base/result.h"

namespace vornell::platform {

// Marks `descriptor` close-on-exec (on Windows: not inheritable). It is as wide as a pointer because
// a Windows socket is a handle. False when the descriptor could not be changed.
bool set_close_on_exec(std::intptr_t descriptor);

// Sets up a socket that is to listen, before its bind: a restarted program binds at once while
// connections of its previous run wait out TIME_WAIT, yet no second program ever binds over a
// socket that listens (so "port taken" is found at bind, not by clients reaching the wrong
// program). Linux: SO_REUSEADDR, which gives both. Windows: SO_EXCLUSIVEADDRUSE, since there
// SO_REUSEADDR would let any later socket bind the same port over ours.
Result<void> prepare_listening_socket(std::intptr_t socket);

}  // namespace vornell::platform

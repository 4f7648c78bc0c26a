#pragma once
// Descriptors that libraries open for us without close-on-exec (Asio's sockets among them). Every
// descriptor of the program must be close-on-exec: a child (FFmpeg, a WebKit process, the browser
// that xdg-open starts) must never hold our listening socket or a connection of ours.

#include <cstdint>

namespace vornell::platform {

// Marks `descriptor` close-on-exec (on Windows: not inheritable). It is as wide as a pointer because
// a Windows socket is a handle. False when the descriptor could not be changed.
bool set_close_on_exec(std::intptr_t descriptor);

}  // namespace vornell::platform

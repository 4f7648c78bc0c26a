#pragma once
// Descriptors that libraries open for us without close-on-exec (Asio's sockets among them). Every
// descriptor of the program must be close-on-exec: a child (FFmpeg, a WebKit process, the browser
// that xdg-open starts) must never hold our listening socket or a connection of ours.

namespace vornell::platform {

// Marks `fd` close-on-exec. False when the descriptor could not be changed.
bool set_close_on_exec(int fd);

}  // namespace vornell::platform

#pragma once
// Hands an address to the desktop's default handler (the browser for web links, the mail program
// for mailto:).

#include <optional>
#include <string>

namespace vornell::platform {

// Starts the handler (xdg-open) with the address as its one argument, never through a shell. The
// handler runs on its own: it is not waited for and outlives this program. Returns an error text
// when it could not be started.
std::optional<std::string> open_with_default_handler(const std::string& address);

}  // namespace vornell::platform

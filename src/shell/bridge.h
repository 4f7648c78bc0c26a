#pragma once
// The page side of the command bridge: the script every window's page gets, the messages it sends
// and the script that hands an answer back.

#include <cstdint>
#include <string>
#include <string_view>

#include "shell/commands.h"

namespace vornell {

// The message channel the script posts to (window.webkit.messageHandlers.vornell).
inline constexpr const char* kBridgeChannel = "vornell";

// Defines window.vornell.invoke(command, args) → Promise (resolved with the answer, rejected with
// an Error whose message is the error text), and starts a window drag on a primary-button press
// inside an element marked data-vornell-drag-region, unless the press is on an element marked
// data-vornell-no-drag or on a button, input, link, select or text area.
std::string bridge_script();

struct BridgeMessage {
  enum class Kind { invoke, drag, invalid };
  Kind kind = Kind::invalid;
  uint64_t id = 0;
  std::string command;
  Json args;
  std::string error;  // for an invoke that can be answered but not run
};
BridgeMessage parse_bridge_message(std::string_view text);

// The script that settles the page's promise `id` with `result`.
std::string settle_script(uint64_t id, const CommandResult& result);

// Only the program's own pages reach the commands (not a page the view was led away to).
bool is_own_page(std::string_view page_uri);

}  // namespace vornell

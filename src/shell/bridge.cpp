/*
 * Supplies the script that gives a page its invoke function, reads what that script posts, and
 * builds the script that settles the waiting promise. The id ties these steps together: the page
 * counts it up, parse_bridge_message carries it over and settle_script hands it back. The JSON
 * keys and the name __vornellSettle are used on both sides and must change together.
 */
#include "shell/bridge.h"

#include "shell/window_table.h"

namespace vornell {

// Running the script twice is harmless: it stops when invoke already exists, so ids and pending
// calls are not reset. Settling deletes the entry first, so a repeated or unknown id does nothing.
std::string bridge_script() {
  return R"JS((() => {
  'use strict';
  const channel = window.webkit && window.webkit.messageHandlers &&
      window.webkit.messageHandlers.vornell;
  if (!channel || (window.vornell && typeof window.vornell.invoke === 'function')) return;
  const pending = new Map();
  let nextId = 1;
  const settle = (id, ok, value) => {
    const entry = pending.get(id);
    if (!entry) return;
    pending.delete(id);
    if (ok) entry.resolve(value);
    else entry.reject(new Error(String(value)));
  };
  const invoke = (command, args) => new Promise((resolve, reject) => {
    const id = nextId++;
    pending.set(id, { resolve, reject });
    try {
      channel.postMessage(JSON.stringify({
        id, command: String(command), args: args === undefined || args === null ? {} : args }));
    } catch (err) {
      pending.delete(id);
      reject(err instanceof Error ? err : new Error(String(err)));
    }
  });
  Object.defineProperty(window, '__vornellSettle', { value: settle });
  Object.defineProperty(window, 'vornell', { value: Object.freeze({ invoke }), enumerable: true });

  const NO_DRAG = '[data-vornell-no-drag], button, input, a, select, textarea';
  document.addEventListener('mousedown', (event) => {
    if (event.button !== 0 || !(event.target instanceof Element)) return;
    const hit = event.target.closest('[data-vornell-drag-region], ' + NO_DRAG);
    if (!hit || hit.matches(NO_DRAG)) return;
    event.preventDefault();
    channel.postMessage(JSON.stringify({ drag: true }));
  }, true);
})();
)JS";
}

BridgeMessage parse_bridge_message(std::string_view text) {
  BridgeMessage message;
  Json json = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!json.is_object()) return message;
  if (json.contains("drag") && json["drag"] == true) {
    message.kind = BridgeMessage::Kind::drag;
    return message;
  }
  // Without a non-negative whole id there is no promise to answer, so the message stays invalid.
  if (!json.contains("id") || !json["id"].is_number_unsigned()) return message;
  message.kind = BridgeMessage::Kind::invoke;
  message.id = json["id"].get<uint64_t>();
  // Kind and id are already set here, so the caller can reject the promise instead of leaving it
  // pending.
  if (!json.contains("command") || !json["command"].is_string()) {
    message.error = "invalid command message";
    return message;
  }
  message.command = json["command"].get<std::string>();
  message.args = json.contains("args") ? json["args"] : Json::object();
  return message;
}

// For id 7 and the error "no" the call reads __vornellSettle(7, false, "no"). Invalid UTF-8 is
// replaced, since dump would otherwise throw.
std::string settle_script(uint64_t id, const CommandResult& result) {
  // Escaped to ASCII so that no character can end the script early or be read differently.
  const Json payload = result ? result.value() : Json(result.error());
  return "window.__vornellSettle && window.__vornellSettle(" + std::to_string(id) + ", " +
         (result ? "true" : "false") + ", " +
         payload.dump(-1, ' ', true, Json::error_handler_t::replace) + ");";
}

bool is_own_page(std::string_view page_uri) {
  // The closing slash makes the origin match whole, so a longer host that merely begins with it
  // fails.
  const std::string origin = std::string(kPageOrigin) + "/";
  return page_uri.starts_with(origin);
}

}  // namespace vornell

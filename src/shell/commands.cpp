/*
 * Turns a command name and its JSON arguments into an answer or an error text. run_command wraps
 * dispatch, which compares the name with each known command, checks the arguments it needs and
 * calls the matching service in the context. Argument failures, service failures and exceptions
 * all end as a rejection text. Window commands go through WindowControl, so nothing here touches a
 * window directly.
 */
#include "shell/commands.h"

#include <exception>

#include "secrets/api_token.h"
#include "shell/open_url.h"
#include "shell/window_table.h"

namespace vornell {
namespace {

// Called without a value it gives JSON null, the answer of commands that have nothing to report.
CommandResult answer(Json value = nullptr) {
  return value;
}
CommandResult reject(std::string error) {
  return Error{std::move(error)};
}

// The argument `name`, or the reason it is unusable.
struct Argument {
  // Points into the caller's JSON, so it may be used only while those arguments live; null means
  // that `error` holds the reason.
  const Json* value = nullptr;
  std::string error;
};

// For open_url with empty arguments the error reads "invalid args `url` for command `open_url`:
// command open_url missing required key url". A present value of the wrong type ends in "expected
// a string" instead.
Argument argument(std::string_view command, const Json& args, const char* name, Json::value_t type,
                  const char* type_name) {
  const std::string prefix =
      "invalid args `" + std::string(name) + "` for command `" + std::string(command) + "`: ";
  if (!args.is_object() || !args.contains(name)) {
    return {nullptr, prefix + "command " + std::string(command) + " missing required key " + name};
  }
  const Json& value = args.at(name);
  // Every type other than boolean and string is checked as an object, so asking for a further type
  // needs its own branch here.
  const bool matches = type == Json::value_t::boolean  ? value.is_boolean()
                       : type == Json::value_t::string ? value.is_string()
                                                       : value.is_object();
  if (!matches) return {nullptr, prefix + "expected " + type_name};
  return {&value, {}};
}

CommandResult not_available(std::string_view command) {
  return reject(std::string(command) + " is not available in this build");
}

// A missing, non-string or ill-formed page name is not an error: the window is shown all the same
// and the pending page stays as it was.
CommandResult show_settings_window(CommandContext& context, const Json& args) {
  if (args.is_object() && args.contains("page") && args.at("page").is_string()) {
    const std::string& page = args.at("page").get_ref<const std::string&>();
    // Set before the window is shown, so that a page which asks for its pending page while loading
    // already finds it.
    if (is_valid_settings_page(page)) context.pending_page.set(page);
  }
  if (auto shown = context.windows.show_settings_window(); !shown) return reject(shown.error());
  return answer();
}

CommandResult dispatch(CommandContext& context, std::string_view command, const Json& args) {
  if (command == "open_url") {
    auto url = argument(command, args, "url", Json::value_t::string, "a string");
    if (!url.value) return reject(url.error);
    auto error = open_outside_link(url.value->get_ref<const std::string&>(),
                                   context.link_allow_list, context.open_link);
    // The optional holds a failure text, so an empty one means success.
    return error ? reject(*error) : answer();
  }
  if (command == "api_token") return answer(context.tokens.api_token());
  if (command == "overlay_url") return answer(context.tokens.overlay_url());
  if (command == "app_version") return answer(context.app_version);
  if (command == "keystore_status") {
    return answer(Json{{"available", context.keystore_problem.empty()},
                       {"message", context.keystore_problem}});
  }
  // The decision ignores the window's state. adjust returns nothing, so the null answer says only
  // that the request was passed on, not that the window changed.
  if (command == "mini_minimize") {
    context.windows.adjust(std::string(kMainWindow), [](const platform::WindowState&) {
      return std::vector{WindowOp::minimize};
    });
    return answer();
  }
  if (command == "mini_close") {
    context.windows.adjust(std::string(kMainWindow), [](const platform::WindowState&) {
      return std::vector{WindowOp::hide};
    });
    return answer();
  }
  if (command == "show_settings_window") return show_settings_window(context, args);
  if (command == "close_settings_window") {
    context.windows.adjust(std::string(kSettingsWindow), [](const platform::WindowState&) {
      return std::vector{WindowOp::hide};
    });
    return answer();
  }
  if (command == "minimize_settings_window") {
    context.windows.adjust(std::string(kSettingsWindow), [](const platform::WindowState&) {
      return std::vector{WindowOp::minimize};
    });
    return answer();
  }
  if (command == "pending_settings_page") {
    // Taking the page also clears it, so a second call answers null until another page is set.
    auto page = context.pending_page.take();
    return page ? answer(*page) : answer();
  }
  if (command == "set_main_always_on_top") {
    auto on = argument(command, args, "on", Json::value_t::boolean, "a boolean");
    if (!on.value) return reject(on.error);
    // Copied out of the arguments, so the lambda below holds a plain bool. The check above comes
    // first, so a bad argument changes neither the window nor the saved state.
    const bool value = on.value->get<bool>();
    context.windows.set_always_on_top(std::string(kMainWindow), value);
    context.state.write_and_save([value](EngineState& s) { s.main_always_on_top = value; });
    return answer();
  }
  if (command == "update_keybinds") {
    // Calling an empty std::function would throw, so a context without this hook simply answers
    // null.
    if (context.update_keybinds) context.update_keybinds();
    return answer();
  }
  if (command == "check_for_updates") {
    if (!context.web) return not_available(command);
    return answer(context.web->check_for_updates());
  }
  if (command == "install_update") {
    if (!context.web) return not_available(command);
    // Three outcomes: a failure rejects, an empty text answers null, and any other text is passed
    // to the page as {"notice": text}.
    auto installed = context.web->install_update();
    if (!installed) return reject(installed.error());
    if (installed->empty()) return answer();
    return answer(Json{{"notice", *installed}});
  }
  if (command == "chatbot_info") {
    if (!context.web) return not_available(command);
    return answer(context.web->chatbot_info());
  }
  if (command == "chatbot_set_enabled") {
    // The flag is nested, as in {"req": {"enabled": true}}: the first check yields the inner
    // object, which the second takes as its arguments. Both run before the service check, so a
    // malformed call gets the argument error even when there is no web service.
    auto req = argument(command, args, "req", Json::value_t::object, "an object");
    if (!req.value) return reject(req.error);
    auto enabled = argument(command, *req.value, "enabled", Json::value_t::boolean, "a boolean");
    if (!enabled.value) return reject(enabled.error);
    if (!context.web) return not_available(command);
    return answer(context.web->chatbot_set_enabled(enabled.value->get<bool>()));
  }
  return reject("command " + std::string(command) + " not found");
}

}  // namespace

// The one place where exceptions from the services become a rejection. The shell needs a result
// for every command, because without one the page's promise would never settle.
CommandResult run_command(CommandContext& context, std::string_view command, const Json& args) {
  try {
    return dispatch(context, command, args);
  } catch (const std::exception& e) {
    return reject(std::string(command) + " failed: " + e.what());
  }
}

// These names must match the ones dispatch compares; Shell uses the answer to pick the queue.
bool is_slow_command(std::string_view command) {
  return command == "check_for_updates" || command == "install_update";
}

// The explicit ranges do not depend on the locale, and every byte of a non-ASCII UTF-8 character
// fails them. An empty name passes, as it has no character to refuse.
bool is_valid_settings_page(std::string_view page) {
  for (char c : page) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace vornell

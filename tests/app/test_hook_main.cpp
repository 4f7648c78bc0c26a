// The program exactly as it ships, plus a hook for the whole-program tests, built only here: each
// line on standard input is a request, answered by one line "[test-hook] {json}" on standard
// output.
//   {"id":1,"window":"main","invoke":"open_url","args":{...}}  runs window.vornell.invoke inside
//       that window's page, through the real command bridge; answers {"id","ok","value"|"error"}
//   {"id":2,"window":"settings","state":true}  answers what the shell knows of the window
//   {"id":4,"window":"settings","destroy":true}  destroys the window the way the system may,
//       behind the shell's back; answers {"id","destroyed"}
//   {"id":3,"window":"main","eval":"...; return x;"}  runs the text as an async function body in
//       the page; answers {"id","ok","value"|"error"}
// VORNELL_TEST_SETTINGS_GRACE_MS sets how long a closed settings window keeps its view.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include "app/program.h"
#include "shell/shell.h"
#include "shell/window_table.h"

namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kInvokeBody = R"JS(
const request = JSON.parse(argument);
if (!window.vornell || typeof window.vornell.invoke !== 'function') {
  return JSON.stringify({ ok: false, error: 'no bridge in this page' });
}
try {
  const value = await window.vornell.invoke(request.command, request.args);
  return JSON.stringify({ ok: true, value: value === undefined ? null : value });
} catch (err) {
  return JSON.stringify({ ok: false, error: String(err && err.message) });
}
)JS";

constexpr const char* kEvalBody = R"JS(
try {
  const run = new Function('return (async () => {' + argument + '})()');
  const value = await run();
  return JSON.stringify({ ok: true, value: value === undefined ? null : value });
} catch (err) {
  return JSON.stringify({ ok: false, error: String(err && err.message) });
}
)JS";

void reply(const Json& answer) {
  const std::string line = "[test-hook] " + answer.dump() + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

class TestHook {
 public:
  explicit TestHook(vornell::Shell& shell) : m_shell(shell) {}

  bool on_input() {
    char chunk[4096];
    ssize_t n = ::read(0, chunk, sizeof chunk);
    if (n <= 0) return false;
    m_buffer.append(chunk, static_cast<size_t>(n));
    for (size_t end; (end = m_buffer.find('\n')) != std::string::npos;) {
      handle(m_buffer.substr(0, end));
      m_buffer.erase(0, end + 1);
    }
    return true;
  }

 private:
  void handle(const std::string& line) {
    Json request = Json::parse(line, nullptr, false);
    if (!request.is_object()) return;
    const Json id = request.value("id", Json());
    const std::string window = request.value("window", "main");
    auto& desktop = m_shell.desktop();
    if (request.contains("invoke") || request.contains("eval")) {
      const bool invoke = request.contains("invoke");
      const std::string argument = invoke ? Json({{"command", request["invoke"]},
                                                  {"args", request.value("args", Json::object())}})
                                                .dump()
                                          : request["eval"].get<std::string>();
      desktop.call_async_function(window, invoke ? kInvokeBody : kEvalBody, argument,
                                  [id](std::optional<std::string> result, std::string error) {
                                    Json answer = {{"id", id}};
                                    Json outcome =
                                        result ? Json::parse(*result, nullptr, false) : Json();
                                    if (outcome.is_object()) {
                                      for (auto& [key, value] : outcome.items())
                                        answer[key] = value;
                                    } else {
                                      answer["ok"] = false;
                                      answer["error"] = result ? "unreadable answer" : error;
                                    }
                                    reply(answer);
                                  });
    } else if (request.contains("destroy")) {
      const vornell::WindowConfig* config = vornell::find_window_config(window);
      int destroyed = 0;
      GList* toplevels = gtk_window_list_toplevels();
      for (GList* it = toplevels; it; it = it->next) {
        const gchar* title = gtk_window_get_title(GTK_WINDOW(it->data));
        if (config && title && config->title == title) {
          gtk_widget_destroy(GTK_WIDGET(it->data));
          ++destroyed;
        }
      }
      g_list_free(toplevels);
      reply({{"id", id}, {"destroyed", destroyed}});
    } else if (request.contains("state")) {
      const auto state = desktop.window_state(window);
      reply({{"id", id},
             {"exists", desktop.has_window(window)},
             {"visible", state.visible},
             {"minimized", state.minimized},
             {"focused", state.focused},
             {"always_on_top", state.always_on_top}});
    }
  }

  vornell::Shell& m_shell;
  std::string m_buffer;
};

}  // namespace

int main() {
  vornell::ProgramHooks hooks;
  hooks.shell_built = [](vornell::Shell& shell) {
    // How long a closed settings window keeps its view, shortened for a test that waits it out.
    if (const char* grace = std::getenv("VORNELL_TEST_SETTINGS_GRACE_MS")) {
      shell.set_settings_grace(std::chrono::milliseconds(std::atoll(grace)));
    }
    auto hook = std::make_shared<TestHook>(shell);
    shell.desktop().watch_readable(0, [hook] { return hook->on_input(); });
  };
  return vornell::run_program(hooks);
}

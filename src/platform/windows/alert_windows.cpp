// Message boxes for the failures a person must see. A box of its own thread never holds the stream,
// the API or the UI thread; it is top-most so that it does not open behind the encoder's window.

#include <windows.h>

#include <thread>

#include "base/log.h"
#include "platform/alert.h"
#include "platform/paths.h"
#include "platform/windows/win_text.h"

namespace vornell::platform {
namespace {

// Nobody can click a box in the tests (Wine shows it on a display they do not have): with this
// variable set the box becomes one log line, "alert: TITLE: TEXT", its line breaks as " / ".
// Only the tests set it.
constexpr const char* kAlertsToLogVariable = "VORNELL_TEST_ALERTS_TO_LOG";

bool alerts_to_log() {
  return env_var(kAlertsToLogVariable).has_value();
}

void log_alert(const Alert& alert) {
  std::string text;
  for (char c : alert.text) {
    if (c == '\n') {
      text += " / ";
    } else if (c != '\r') {
      text.push_back(c);
    }
  }
  log_error("alert: ", alert.title, ": ", text);
}

void show_box(const Alert& alert, UINT icon) {
  ::MessageBoxW(nullptr, win::widen(alert.text).c_str(), win::widen(alert.title).c_str(),
                MB_OK | icon | MB_SETFOREGROUND | MB_TOPMOST);
}

}  // namespace

void show_alert(Alert alert) {
  if (alerts_to_log()) {
    log_alert(alert);
    return;
  }
  // Detached: the box lives as long as the person leaves it open, or until the program ends.
  std::thread([alert = std::move(alert)] { show_box(alert, MB_ICONWARNING); }).detach();
}

void show_alert_and_wait(const Alert& alert) {
  if (alerts_to_log()) {
    log_alert(alert);
    return;
  }
  show_box(alert, MB_ICONERROR);
}

}  // namespace vornell::platform

#pragma once
// Failures a person must see: the port taken, no WebView2 runtime, FFmpeg missing. On Windows a
// message box, because nobody reads the console of a GUI program; on Linux the log lines the
// caller wrote on standard error are the report (a terminal or the session's journal has them).
// The caller logs the failure as well in every case: the box says it to a person, the log keeps it.

#include <string>

namespace vornell::platform {

struct Alert {
  std::string title;  // short: "vornell: port 3000 is taken"
  std::string text;   // what happened, then what to do; may hold line breaks
};

// For a failure the program runs on after (the stream retries, the API answers): shown from a
// thread of its own and returns at once, so the box never holds the caller.
void show_alert(Alert alert);

// For a failure that ends the program: returns once the person has closed the box.
void show_alert_and_wait(const Alert& alert);

}  // namespace vornell::platform

#pragma once
// The tray's Quit.

namespace vornell {

// Kills this program's FFmpeg children and ends the process at once with exit code 0. Nothing is
// saved: every change was saved when it was made.
[[noreturn]] void quit_app();

}  // namespace vornell

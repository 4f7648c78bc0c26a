#pragma once
// Where a new window opens. Windows ignores CW_USEDEFAULT for pop-up (frameless) windows and puts
// them at the screen's top-left corner, so the desktop places them itself: a window of fixed size
// (the mini player) at the bottom-right of the work area, clear of the taskbar, where small
// players usually sit; a resizable one (settings) in the middle of it.

#include <windows.h>

#include <algorithm>

namespace vornell::platform::win {

// The top-left corner for a window of `outer` size in `work` (the monitor's area without the
// taskbar), `margin` pixels from the corner's edges. A window larger than the work area starts at
// its top-left corner, so that its title bar and edges can be reached.
inline POINT window_origin(const RECT& work, SIZE outer, bool fixed_size, int margin) {
  const LONG width = work.right - work.left;
  const LONG height = work.bottom - work.top;
  LONG x = fixed_size ? width - outer.cx - margin : (width - outer.cx) / 2;
  LONG y = fixed_size ? height - outer.cy - margin : (height - outer.cy) / 2;
  return {work.left + std::max<LONG>(x, 0), work.top + std::max<LONG>(y, 0)};
}

}  // namespace vornell::platform::win

// Whether a window manager runs on the test's X server: the gui tests start openbox and wait for this before
// they look at windows, since window placement and the active window are the manager's.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace pf::testing_support {

// True once a window manager has announced itself on the root window (_NET_SUPPORTING_WM_CHECK).
inline bool window_manager_announced() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    return false;
  }
  Atom const check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  XGetWindowProperty(display, DefaultRootWindow(display), check, 0, 1, False, XA_WINDOW, &type, &format, &count, &after, &data);
  bool const announced = data != nullptr && count == 1;
  if (data != nullptr) {
    XFree(data);
  }
  XCloseDisplay(display);
  return announced;
}

}  // namespace pf::testing_support

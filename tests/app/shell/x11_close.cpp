#include "x11_close.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace bv::test {

bool close_window_of(pid_t pid) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  Atom wm_pid = XInternAtom(display, "_NET_WM_PID", True);
  Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
  Atom delete_window = XInternAtom(display, "WM_DELETE_WINDOW", False);
  bool sent = false;
  Window root_return, parent;
  Window* children = nullptr;
  unsigned count = 0;
  if (wm_pid != None && XQueryTree(display, DefaultRootWindow(display), &root_return, &parent, &children, &count)) {
    for (unsigned i = 0; i < count && !sent; ++i) {
      Atom type;
      int format;
      unsigned long items, after;
      unsigned char* value = nullptr;
      XWindowAttributes attrs;
      if (!XGetWindowAttributes(display, children[i], &attrs) || attrs.map_state != IsViewable) continue;
      if (XGetWindowProperty(display, children[i], wm_pid, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after,
                             &value) == Success &&
          value && items == 1 && static_cast<pid_t>(*reinterpret_cast<unsigned long*>(value)) == pid) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = children[i];
        event.xclient.message_type = protocols;
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(delete_window);
        event.xclient.data.l[1] = CurrentTime;
        sent = XSendEvent(display, children[i], False, NoEventMask, &event) != 0;
      }
      if (value) XFree(value);
    }
  }
  if (children) XFree(children);
  XFlush(display);
  XCloseDisplay(display);
  return sent;
}

}  // namespace bv::test

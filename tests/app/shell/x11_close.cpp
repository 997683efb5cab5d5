/*
 * Finds another process's windows through the X server and sends them keys, asks them to close, or
 * reads their title and kind. Each public function opens its own display connection and closes it
 * before returning, so calls share no state; without a display they give false or an empty list. A
 * window counts when it is a direct child of the root, is viewable and has a _NET_WM_PID equal to
 * `pid`. A client window that a window manager has put inside a frame is therefore not matched by
 * its own property.
 */
#include "x11_close.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace bv::test {

namespace {

// The first visible top-level window of process `pid`, or 0.
Window window_of(Display* display, pid_t pid) {
  // With True the atom is only looked up, not created. None means that no client has ever named
  // it, so no window can carry a pid.
  Atom wm_pid = XInternAtom(display, "_NET_WM_PID", True);
  if (wm_pid == None) return 0;
  Window found = 0;
  Window root_return, parent;
  Window* children = nullptr;
  unsigned count = 0;
  if (XQueryTree(display, DefaultRootWindow(display), &root_return, &parent, &children, &count)) {
    // XQueryTree lists children from the bottom of the stack to the top, so with several matches
    // the lowest window wins.
    for (unsigned i = 0; i < count && !found; ++i) {
      XWindowAttributes attrs;
      if (!XGetWindowAttributes(display, children[i], &attrs) || attrs.map_state != IsViewable) continue;
      Atom type;
      int format;
      unsigned long items, after;
      unsigned char* value = nullptr;
      // Xlib hands out 32-bit properties as an array of long, which is eight bytes on 64-bit
      // Linux, hence the cast to unsigned long. A missing property still returns Success, so the
      // item count has to be checked too.
      if (XGetWindowProperty(display, children[i], wm_pid, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after,
                             &value) == Success &&
          value && items == 1 && static_cast<pid_t>(*reinterpret_cast<unsigned long*>(value)) == pid)
        found = children[i];
      // The buffer belongs to the caller whether or not the pid matched, so it is freed on each
      // pass.
      if (value) XFree(value);
    }
  }
  if (children) XFree(children);
  return found;
}

}  // namespace

bool press_ctrl_key_in(pid_t pid, const std::string& key) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  int event_base, error_base, major, minor;
  const Window window = window_of(display, pid);
  const KeySym sym = XStringToKeysym(key.c_str());
  // The order matters: the extension is queried only once a window and a known key name are there,
  // and nothing is sent unless all three hold.
  const bool can = window && sym != NoSymbol && XTestQueryExtension(display, &event_base, &error_base, &major, &minor);
  if (can) {
    // Faked keys go to whichever window has the focus, not to a named one, so the window is raised
    // and focused before the first press.
    XRaiseWindow(display, window);
    XSetInputFocus(display, window, RevertToParent, CurrentTime);
    const KeyCode control = XKeysymToKeycode(display, XK_Control_L);
    const KeyCode code = XKeysymToKeycode(display, sym);
    // Control goes down first and up last, so the key arrives as a chord. Without the releases the
    // server would go on treating the keys as held.
    XTestFakeKeyEvent(display, control, True, CurrentTime);
    XTestFakeKeyEvent(display, code, True, CurrentTime);
    XTestFakeKeyEvent(display, code, False, CurrentTime);
    XTestFakeKeyEvent(display, control, False, CurrentTime);
  }
  XFlush(display);
  XCloseDisplay(display);
  return can;
}

// True means only that the message was sent. The program handles it in its own time and may
// decline, so a caller that needs the window gone has to wait for that.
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
        // A close request is a WM_PROTOCOLS message whose first long is the WM_DELETE_WINDOW atom
        // and whose second is a timestamp. Format 32 is what makes data.l the member in use.
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = children[i];
        event.xclient.message_type = protocols;
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(delete_window);
        event.xclient.data.l[1] = CurrentTime;
        // With an empty event mask the event goes to the client that created the window, whatever
        // events it has selected.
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

std::vector<ShownWindow> shown_windows_of(pid_t pid) {
  std::vector<ShownWindow> out;
  Display* display = XOpenDisplay(nullptr);
  if (!display) return out;
  Atom wm_pid = XInternAtom(display, "_NET_WM_PID", True);
  Atom name = XInternAtom(display, "_NET_WM_NAME", False);
  Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  Atom type = XInternAtom(display, "_NET_WM_WINDOW_TYPE", False);
  Atom dialog = XInternAtom(display, "_NET_WM_WINDOW_TYPE_DIALOG", False);
  Window root_return, parent;
  Window* children = nullptr;
  unsigned count = 0;
  // Returns a buffer that the caller must XFree, or null on failure. `items` counts elements in
  // the property's own format: bytes for a title, longs for atoms.
  auto property = [&](Window w, Atom key, Atom kind, long length, unsigned long& items) -> unsigned char* {
    Atom got;
    int format;
    unsigned long after;
    unsigned char* value = nullptr;
    if (XGetWindowProperty(display, w, key, 0, length, False, kind, &got, &format, &items, &after, &value) != Success)
      return nullptr;
    return value;
  };
  if (wm_pid != None && XQueryTree(display, DefaultRootWindow(display), &root_return, &parent, &children, &count)) {
    for (unsigned i = 0; i < count; ++i) {
      XWindowAttributes attrs;
      if (!XGetWindowAttributes(display, children[i], &attrs) || attrs.map_state != IsViewable) continue;
      unsigned long items = 0;
      unsigned char* owner = property(children[i], wm_pid, XA_CARDINAL, 1, items);
      const bool ours = owner && items == 1 && static_cast<pid_t>(*reinterpret_cast<unsigned long*>(owner)) == pid;
      if (owner) XFree(owner);
      if (!ours) continue;
      ShownWindow shown;
      // The length is in 32-bit units, so 1024 allows titles of up to 4096 bytes. A window without
      // this property keeps an empty title.
      if (unsigned char* title = property(children[i], name, utf8, 1024, items)) {
        shown.title.assign(reinterpret_cast<char*>(title), items);
        XFree(title);
      }
      if (unsigned char* types = property(children[i], type, XA_ATOM, 16, items)) {
        // A window may list several types in order of preference; one dialog entry among them is
        // enough.
        for (unsigned long k = 0; k < items; ++k)
          if (reinterpret_cast<unsigned long*>(types)[k] == dialog) shown.dialog = true;
        XFree(types);
      }
      out.push_back(shown);
    }
  }
  if (children) XFree(children);
  XCloseDisplay(display);
  return out;
}

}  // namespace bv::test

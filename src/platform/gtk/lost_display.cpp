#include "platform/gtk/lost_display.hpp"

#include <gdk/gdkx.h>
#include <unistd.h>

#include <cstdio>
#include <utility>

namespace bv::platform::gtk {
namespace {

std::function<void()>* lost_steps = nullptr;  // set once, on the GTK thread, never freed

int lost(Display*) {
  std::fprintf(stderr, "lost the connection to the display\n");
  std::fflush(stderr);
  if (lost_steps) {
    try {
      (*lost_steps)();
    } catch (...) {
    }
  }
  std::fflush(nullptr);
  // Xlib would end the process on return anyway; nothing here may run destructors that reach
  // for the display.
  ::_exit(1);
}

}  // namespace

void on_lost_display(std::function<void()> steps) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return;
  lost_steps = new std::function<void()>(std::move(steps));
  XSetIOErrorHandler(lost);
}

}  // namespace bv::platform::gtk

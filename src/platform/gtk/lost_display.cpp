#include "platform/gtk/lost_display.hpp"

#include <gdk/gdkx.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <utility>

namespace bv::platform::gtk {
namespace {

std::function<void()>* lost_steps = nullptr;  // set once, on the GTK thread, never freed

std::atomic_flag handling = ATOMIC_FLAG_INIT;

int lost(Display*) {
  // Another connection of the program's (another thread's) may break at the same moment: the
  // first runs the steps and ends the process, the others wait for that.
  if (handling.test_and_set()) {
    for (;;) ::pause();
  }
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

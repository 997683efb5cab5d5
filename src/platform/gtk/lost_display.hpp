#pragma once
// What happens when the program loses its display (the X server ended or the connection
// broke). GDK's own handler ends the process on the spot, so the program's exit steps would
// never run.
#include <functional>

namespace bv::platform::gtk {

// From now on, a lost X11 display runs `steps` on the thread that noticed (the GTK thread;
// the display is unusable by then, so they must not touch GTK) and then ends the process
// with status 1. Nothing on a display that is not X11. Call after GTK opened the display.
void on_lost_display(std::function<void()> steps);

}  // namespace bv::platform::gtk

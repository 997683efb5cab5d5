#pragma once
// The whole screen as a PNG, for screen capture where no desktop portal answers.
#include <optional>
#include <string>

namespace bv::platform::gtk {

// Reads the root window on the GTK thread and waits for it there (from any other
// thread; cancel::current() ends the wait with nothing). Nothing on a display that is
// not X11, where the root window holds no picture of the screen.
std::optional<std::string> capture_root_window();

}  // namespace bv::platform::gtk

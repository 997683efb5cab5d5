#pragma once
// Kept apart from the tests: the X11 headers define macros (None, Success, Bool) that
// clash with the test and HTTP libraries.
#include <sys/types.h>

#include <string>
#include <vector>

namespace bv::test {

// Asks the visible top-level window of process `pid` to close, as the window manager's
// close button does (WM_DELETE_WINDOW). False when no such window was found.
bool close_window_of(pid_t pid);

// Presses Ctrl+`key` (a key symbol's name, "q") in the visible top-level window of process
// `pid` through the X server, as a user's keyboard does. False when no such window was found.
bool press_ctrl_key_in(pid_t pid, const std::string& key);

struct ShownWindow {
  std::string title;
  bool dialog = false;  // its window type is a dialog's
};

// The visible top-level windows of process `pid`.
std::vector<ShownWindow> shown_windows_of(pid_t pid);

}  // namespace bv::test

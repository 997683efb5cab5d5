#pragma once
// How many columns a character takes on a terminal's screen, as libvterm places it.

namespace bv::terminal {

// Whether the screen may place this character itself, one column wide, as libvterm would:
// printable characters of the Basic Multilingual Plane that join nothing and are never wide.
bool draws_one_column(char32_t cp);

}  // namespace bv::terminal

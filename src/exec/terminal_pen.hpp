#pragma once
// A terminal's cells and the pen they are drawn with, in the program's own terms: text,
// colours and attributes read from libvterm, including the dim, invisible and overlined text
// libvterm itself does not keep.
#include <vterm.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace bv::terminal {

struct Colour {
  enum class Kind : std::uint8_t { Default, Indexed, Rgb };
  Kind kind = Kind::Default;
  std::uint8_t index = 0, red = 0, green = 0, blue = 0;
  bool operator==(const Colour&) const = default;
};

// One cell as shown: its text ("" for the right half of a wide character, " " for a blank),
// attributes and colours.
struct Cell {
  std::string text = " ";
  int width = 1;
  bool bold = false, italic = false, blink = false, reverse = false, strike = false;
  bool dim = false, conceal = false, overline = false;
  int underline = 0;
  Colour fg, bg;
  bool operator==(const Cell&) const = default;
};
using Line = std::vector<Cell>;

// libvterm's cell in our terms (also for tests that replay bytes into libvterm alone).
Cell cell_of(const VTermScreenCell& cell);
// Writes text whose SGR sequences are whole into libvterm, the dim, invisible and overlined
// text it does not keep carried in its pen's font, which cell_of reads back (SGR 10-19 set
// fonts the page never draws).
void write_carrying(VTerm* vt, std::string_view bytes);
// A line without the blank cells at its end that show nothing (no colour, no attribute).
Line trimmed(Line line);

}  // namespace bv::terminal

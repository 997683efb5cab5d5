#pragma once
// A terminal's screen and scrollback kept by the program itself (libvterm), fed every byte
// the shell writes, so that a page that fell behind can be given the current screen instead
// of the backlog. The screen serializes to the text a freshly reset terminal of the same size
// turns into this screen: scrollback, colours, attributes, the alternate screen, cursor,
// title and the input modes programs switch on.
#include <vterm.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace bv::terminal {

inline constexpr std::size_t kScrollbackLines = 5000;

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
// Whether the screen may place this character itself, one column wide, as libvterm would:
// printable characters of the Basic Multilingual Plane that join nothing and are never wide.
bool draws_one_column(char32_t cp);

class Screen {
public:
  Screen(int rows, int cols, std::size_t scrollback = kScrollbackLines);
  ~Screen();
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  void feed(std::string_view bytes);
  void resize(int rows, int cols);

  int rows() const;
  int cols() const;
  // The text that turns a freshly reset terminal of this size into this screen, with its
  // scrollback or without.
  std::string serialize(bool with_scrollback = true) const;

  std::size_t scrollback_size() const;
  // Oldest first, trimmed.
  Line scrollback_line(std::size_t i) const;
  // The visible screen (the alternate one while it is shown), trimmed.
  Line screen_row(int row) const;
  struct Cursor {
    int row = 0, col = 0;
    bool visible = true;
    bool operator==(const Cursor&) const = default;
  };
  Cursor cursor() const;
  bool alternate() const;
  std::string title() const;

  struct Impl;

private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace bv::terminal

#pragma once
// A terminal's screen and scrollback kept by the program itself (libvterm), fed every byte
// the shell writes, so that a page that fell behind can be given the current screen instead
// of the backlog. The screen serializes to the text a freshly reset terminal of the same size
// turns into this screen: scrollback, colours, attributes, the alternate screen, cursor,
// title and the input modes programs switch on.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "exec/terminal_pen.hpp"
#include "exec/terminal_widths.hpp"

namespace bv::terminal {

inline constexpr std::size_t kScrollbackLines = 5000;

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

#pragma once
// libvterm alone, fed bytes as a terminal would be: what a screen should hold after them.
// Keeps its own scrollback (up to a limit), the cursor, the title and the alternate screen.
#include <vterm.h>

#include <deque>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "exec/terminal_screen.hpp"

namespace bv::test {

class VtermReplay {
public:
  VtermReplay(int rows, int cols, std::size_t scrollback = terminal::kScrollbackLines)
      : rows_(rows), cols_(cols), limit_(scrollback), vt_(vterm_new(rows, cols)) {
    vterm_set_utf8(vt_, 1);
    screen_ = vterm_obtain_screen(vt_);
    static const VTermScreenCallbacks callbacks = {nullptr, nullptr, nullptr, on_prop, nullptr, nullptr, on_push, nullptr};
    vterm_screen_set_callbacks(screen_, &callbacks, this);
    vterm_screen_enable_altscreen(screen_, 1);
    vterm_screen_reset(screen_, 1);
  }
  ~VtermReplay() { vterm_free(vt_); }
  VtermReplay(const VtermReplay&) = delete;
  VtermReplay& operator=(const VtermReplay&) = delete;

  void feed(std::string_view bytes) { terminal::write_carrying(vt_, bytes); }

  // Scrollback lines, oldest first, then the screen's rows; each trimmed.
  std::vector<terminal::Line> lines() const {
    std::vector<terminal::Line> out(scrollback_.begin(), scrollback_.end());
    for (int r = 0; r < rows_; ++r) {
      terminal::Line row;
      for (int c = 0; c < cols_; ++c) {
        VTermScreenCell cell{};
        vterm_screen_get_cell(screen_, VTermPos{r, c}, &cell);
        row.push_back(terminal::cell_of(cell));
      }
      out.push_back(terminal::trimmed(std::move(row)));
    }
    return out;
  }
  terminal::Screen::Cursor cursor() const {
    VTermPos pos{};
    vterm_state_get_cursorpos(vterm_obtain_state(vt_), &pos);
    return {pos.row, pos.col, cursor_visible_};
  }
  bool alternate() const { return alternate_; }
  const std::string& title() const { return title_; }
  std::size_t scrollback_size() const { return scrollback_.size(); }

private:
  static int on_push(int cols, const VTermScreenCell* cells, void* user) {
    auto* self = static_cast<VtermReplay*>(user);
    terminal::Line line;
    for (int c = 0; c < cols; ++c) line.push_back(terminal::cell_of(cells[c]));
    self->scrollback_.push_back(terminal::trimmed(std::move(line)));
    if (self->scrollback_.size() > self->limit_) self->scrollback_.pop_front();
    return 1;
  }
  static int on_prop(VTermProp prop, VTermValue* val, void* user) {
    auto* self = static_cast<VtermReplay*>(user);
    if (prop == VTERM_PROP_CURSORVISIBLE) self->cursor_visible_ = val->boolean != 0;
    if (prop == VTERM_PROP_ALTSCREEN) self->alternate_ = val->boolean != 0;
    if (prop == VTERM_PROP_TITLE) self->title_ = val->string ? val->string : "";
    return 1;
  }

  int rows_, cols_;
  std::size_t limit_;
  VTerm* vt_;
  VTermScreen* screen_;
  std::deque<terminal::Line> scrollback_;
  bool cursor_visible_ = true;
  bool alternate_ = false;
  std::string title_;
};

// A line's text, for failure messages.
inline std::string text_of(const terminal::Line& line) {
  std::string out;
  for (const auto& c : line) out += c.text;
  return out;
}

// The first line where two terminals differ, or -1.
inline long first_difference(const std::vector<terminal::Line>& a, const std::vector<terminal::Line>& b) {
  std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return static_cast<long>(i);
  return a.size() == b.size() ? -1 : static_cast<long>(n);
}

}  // namespace bv::test

/*
 * Turns the kept screen state into terminal text, and a stored history row back into cells. Text
 * runs out in the order a terminal must receive it: history, then the visible rows (while the
 * alternate screen is shown, the saved primary rows, the switch, then the alternate rows), and
 * last the state that would spoil the drawing if it came sooner. serialize_row leaves the pen at
 * the default after each row, so rows can be joined or replayed in any order. Reading back runs
 * the text through a one-row libvterm as wide as the stored row.
 */
#include <algorithm>
#include <string>
#include <vector>

#include "exec/terminal_screen.hpp"
#include "exec/terminal_screen_parts.hpp"

namespace bv::terminal {
using namespace detail;

namespace {

Line cells_of(const VTermScreenCell* cells, int cols) {
  Line line;
  line.reserve(static_cast<std::size_t>(cols));
  for (int c = 0; c < cols; ++c) line.push_back(cell_of(cells[c]));
  return trimmed(std::move(line));
}

// A libvterm of one row, without autowrap, that reads a serialized row back into cells.
class RowReader {
public:
  // cols_ is declared before vt_, so it is set when vterm_new uses it; swapping the two members
  // would pass an unset width. A width below 1 becomes 1.
  explicit RowReader(int cols) : cols_(std::max(cols, 1)), vt_(vterm_new(1, cols_)) {
    vterm_set_utf8(vt_, 1);
    screen_ = vterm_obtain_screen(vt_);
    vterm_screen_reset(screen_, 1);
  }
  ~RowReader() { vterm_free(vt_); }
  RowReader(const RowReader&) = delete;
  RowReader& operator=(const RowReader&) = delete;

  std::vector<VTermScreenCell> read(const std::string& row) {
    // The pen is reset before the erase, so the blanks take default colours. Wrap is off because
    // on a one-row screen a wrap would scroll the row away.
    const std::string start = "\x1b[0m\x1b[?7l\x1b[H\x1b[2K";
    vterm_input_write(vt_, start.data(), start.size());
    write_carrying(vt_, row);
    std::vector<VTermScreenCell> out(static_cast<std::size_t>(cols_));
    for (int c = 0; c < cols_; ++c) vterm_screen_get_cell(screen_, VTermPos{0, c}, &out[static_cast<std::size_t>(c)]);
    return out;
  }

private:
  int cols_;
  VTerm* vt_;
  VTermScreen* screen_;
};

}  // namespace

namespace detail {

std::string serialize_row(const Line& line) {
  std::string out;
  const Cell plain;
  // Points at a cell of `line`, which must stay unchanged during the loop. Two red cells and then
  // a default one give one red SGR, both texts, a default SGR and the third text, with no closing
  // reset.
  const Cell* pen = &plain;
  for (const Cell& c : line) {
    if (c.width == 0) continue;  // the right half of a wide character
    if (!same_pen(c, *pen)) {
      out += sgr(c);
      pen = &c;
    }
    out += c.text;
  }
  if (!same_pen(*pen, plain)) out += "\x1b[0m";
  return out;
}

}  // namespace detail

Line Screen::Impl::read_history(const HistoryRow& row) {
  RowReader reader(row.width);
  auto cells = reader.read(row.text);
  return cells_of(cells.data(), static_cast<int>(cells.size()));
}

std::string Screen::serialize(bool with_scrollback) const {
  const Impl& s = *impl_;
  std::string out;
  std::size_t reserve = 0;
  if (with_scrollback)
    for (const auto& line : s.scrollback) reserve += line.text.size() + 2;
  out.reserve(reserve + static_cast<std::size_t>(s.rows) * static_cast<std::size_t>(s.cols + 4));
  if (with_scrollback) {
    for (const auto& line : s.scrollback) {
      out += line.text;
      out += "\r\n";
    }
  }
  const auto cup = [](int row, int col) { return "\x1b[" + std::to_string(row + 1) + ";" + std::to_string(col + 1) + "H"; };
  // The cursor goes to its saved place before ?1049h, since that switch saves it for the return to
  // the primary screen. It also clears the alternate screen, so rows that serialize to nothing can
  // be skipped below.
  if (s.alternate) {
    for (std::size_t r = 0; r < s.saved_primary.size(); ++r) {
      if (r > 0) out += "\r\n";
      out += serialize_row(s.saved_primary[r]);
    }
    out += cup(s.saved_cursor.row, s.saved_cursor.col);
    out += "\x1b[?1049h\x1b[H";
    for (int r = 0; r < s.rows; ++r) {
      std::string row = serialize_row(s.full_row(r));
      if (!row.empty()) out += cup(r, 0) + row;
    }
  } else {
    // Blank rows get line ends too, which pushes the history off the top: with 3 history rows and
    // 24 screen rows there are 26 line ends, 23 move down and 3 scroll, provided no row wraps.
    for (int r = 0; r < s.rows; ++r) {
      if (r > 0) out += "\r\n";
      out += serialize_row(s.full_row(r));
    }
  }
  out += "\x1b[0m";
  // Setting the region or origin mode homes the cursor, so both come before the cursor is placed.
  if (s.region_top > 0) out += "\x1b[" + std::to_string(s.region_top) + ";" + std::to_string(s.region_bottom) + "r";
  if (s.reverse_screen) out += "\x1b[?5h";
  for (std::size_t i = 0; i < kTrackedModes.size(); ++i) {
    const int m = kTrackedModes[i];
    if (m != 7 && s.modes[i] != mode_default(m)) out += "\x1b[?" + std::to_string(m) + (s.modes[i] ? "h" : "l");
  }
  VTermPos pos{};
  vterm_state_get_cursorpos(s.state, &pos);
  // In origin mode rows count from the region's top. With region_top 5 and the cursor on row 6
  // (from 0) the shift is 4, and cup writes row 3, the region's third row.
  const int origin_shift = s.mode(6) && s.region_top > 0 ? s.region_top - 1 : 0;
  if (s.last_printable && s.wrote_last_col && pos.col == s.cols - 1 && s.mode(7)) {
    // The cursor waits to wrap after the last column: writing that cell again puts a fresh
    // terminal in the same state.
    Line row;
    row.reserve(static_cast<std::size_t>(s.cols));
    for (int c = 0; c < s.cols; ++c) {
      VTermScreenCell cell{};
      vterm_screen_get_cell(s.screen, VTermPos{pos.row, c}, &cell);
      row.push_back(cell_of(cell));
    }
    int col = pos.col;
    // On the right half of a wide character, start from its left half: in 80 columns, column 79
    // becomes 78, and the whole character is written again.
    if (col > 0 && row[static_cast<std::size_t>(col)].width == 0) --col;
    out += cup(pos.row - origin_shift, col);
    out += serialize_row(Line(row.begin() + col, row.end()));
  } else {
    out += cup(pos.row - origin_shift, pos.col);
  }
  if (!s.mode(7)) out += "\x1b[?7l";
  // Written after the cell above, whose serialize_row ends on the default pen. From here on
  // nothing may move the cursor, or the pending wrap would be lost.
  const Cell pen = s.pen();
  if (!same_pen(pen, Cell{})) out += sgr(pen);
  if (s.keypad) out += "\x1b=";
  // Must follow all row text, or its letters would come out as line graphics.
  if (s.graphics_charset) out += "\x1b(0";
  if (!s.cursor_visible) out += "\x1b[?25l";
  if (s.cursor_style_set && !(s.cursor_shape == VTERM_PROP_CURSORSHAPE_BLOCK && s.cursor_blink)) {
    // These are the blinking styles, and the steady one is the next number: a steady bar gives 6.
    // The blinking block is skipped above as the default.
    int style = s.cursor_shape == VTERM_PROP_CURSORSHAPE_UNDERLINE ? 3 : s.cursor_shape == VTERM_PROP_CURSORSHAPE_BAR_LEFT ? 5 : 1;
    out += "\x1b[" + std::to_string(s.cursor_blink ? style : style + 1) + " q";
  }
  if (!s.title.empty()) {
    std::string title;
    // A control byte inside the title could end the sequence early; bytes from 0x80 up stay, so
    // UTF-8 survives.
    for (char c : s.title)
      if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) title += c;
    out += "\x1b]2;" + title + "\x07";
  }
  return out;
}

}  // namespace bv::terminal

/*
 * Keeps a terminal's screen and history by feeding output to libvterm while following the same
 * bytes in a small parser. Screen::feed tries the plain-text path first and otherwise hands one
 * line at a time to feed_through, where step and csi read each byte before libvterm gets it.
 * libvterm answers through the callbacks, which maintain the title, cursor, alternate flag,
 * history and tails, the cells a narrowing cut off each row. A resize reads the rows out, fits
 * them to the new height and draws them again as escape sequences, so the tracked modes and tails
 * have to match what libvterm was sent.
 */
#include "exec/terminal_screen.hpp"

#include <algorithm>
#include <utility>

#include "exec/terminal_screen_parts.hpp"

namespace bv::terminal {
using namespace detail;

// Runs at construction and on ESC c. A region of 0, 0 stands for the whole screen, as csi stores
// it.
void Screen::Impl::reset_modes() {
  for (std::size_t i = 0; i < kTrackedModes.size(); ++i) modes[i] = mode_default(kTrackedModes[i]);
  keypad = false;
  graphics_charset = false;
  shifted_out = false;
  region_top = region_bottom = 0;
}

// A mode missing from kTrackedModes reads as off.
bool Screen::Impl::mode(int m) const {
  for (std::size_t i = 0; i < kTrackedModes.size(); ++i)
    if (kTrackedModes[i] == m) return modes[i];
  return false;
}

// Left untrimmed: with_tail works with column numbers and needs all cols cells.
Line Screen::Impl::raw_row(int row) const {
  Line line;
  line.reserve(static_cast<std::size_t>(cols));
  for (int c = 0; c < cols; ++c) {
    VTermScreenCell cell{};
    vterm_screen_get_cell(screen, VTermPos{row, c}, &cell);
    line.push_back(cell_of(cell));
  }
  return line;
}

// Joins the cut-off cells to a row again. With 80 columns, a tail from 80 and 20 cells, the line
// becomes 100 cells before trimming. With a tail from 79, where a wide character crossed the edge,
// the blank column 79 is dropped first.
Line Screen::Impl::with_tail(Line line, const Tail& tail) {
  if (tail.cells.empty() || tail.from > static_cast<int>(line.size())) return trimmed(std::move(line));
  // Something was written where the tail begins, so the tail no longer belongs to this row.
  for (std::size_t c = static_cast<std::size_t>(tail.from); c < line.size(); ++c)
    if (!shows_nothing(line[c])) return trimmed(std::move(line));
  line.resize(static_cast<std::size_t>(tail.from));
  line.insert(line.end(), tail.cells.begin(), tail.cells.end());
  return trimmed(std::move(line));
}

Line Screen::Impl::full_row(int row) const {
  if (static_cast<std::size_t>(row) >= tails.size() || tails[static_cast<std::size_t>(row)].cells.empty()) return row_cells(row);
  return with_tail(raw_row(row), tails[static_cast<std::size_t>(row)]);
}

// The oldest rows leave once the limit is passed; a limit of 0 keeps none.
void Screen::Impl::push_history(std::string row, int width) {
  scrollback.push_back(HistoryRow{std::move(row), width});
  while (scrollback.size() > limit) scrollback.pop_front();
}

// Has to run before libvterm handles the switch, since full_row reads the screen now showing. The
// cursor is kept so that a resize meanwhile can fit these rows around it.
void Screen::Impl::capture_primary() {
  saved_primary.clear();
  for (int r = 0; r < rows; ++r) saved_primary.push_back(full_row(r));
  vterm_state_get_cursorpos(state, &saved_cursor);
  // They belong to the primary screen's rows, kept above.
  tails.assign(static_cast<std::size_t>(rows), Tail{});
}

// Fits rows to a new height while following the cursor. Shrinking 30 filled rows with the cursor
// on row 29 to 24 moves 6 rows to the history and the cursor to row 23. Without `primary` the rows
// on top are dropped instead.
void Screen::Impl::fit_rows(std::vector<Line>& lines, VTermPos& cursor, int new_rows, bool primary) {
  // Empty rows below the cursor are given up first, so that text is not scrolled away while there
  // is blank space under it.
  const auto wanted = static_cast<std::size_t>(new_rows);
  while (lines.size() > wanted && static_cast<int>(lines.size()) - 1 > cursor.row && lines.back().empty()) lines.pop_back();
  std::size_t first = 0;
  while (lines.size() - first > wanted) {
    if (primary) push_history(serialize_row(lines[first]), std::max(cols, static_cast<int>(lines[first].size())));
    ++first;
  }
  lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(first));
  cursor.row -= static_cast<int>(first);
  // History comes back only when the cursor is on the last row. Growing 24 rows to 30 then returns
  // 6 rows and moves the cursor from 23 to 29; with the cursor higher up, the new space stays
  // below.
  if (primary && lines.size() < wanted && !scrollback.empty() && cursor.row + 1 >= static_cast<int>(lines.size())) {
    std::size_t back = 0;
    while (lines.size() + back < wanted && back < scrollback.size()) ++back;
    std::vector<Line> returned;
    for (std::size_t k = scrollback.size() - back; k < scrollback.size(); ++k) returned.push_back(read_history(scrollback[k]));
    scrollback.erase(scrollback.end() - static_cast<std::ptrdiff_t>(back), scrollback.end());
    lines.insert(lines.begin(), returned.begin(), returned.end());
    cursor.row += static_cast<int>(back);
  }
  // Rows pushed off the top can take the cursor's row with them: row 2 less 6 rows would be -4 and
  // becomes 0.
  cursor.row = std::clamp(cursor.row, 0, new_rows - 1);
}

// Replaces the whole screen with `lines` and puts the cursor, pen and character set back. Expects
// rows and cols to be the new size already.
void Screen::Impl::redraw(const std::vector<Line>& lines, VTermPos cursor) {
  // Read before drawing, which changes the pen.
  const Cell saved_pen = pen();
  // Autowrap goes off so that a full row cannot wrap or scroll, and the plain character set comes
  // in so that letters are not drawn as line graphics. The pen is reset before the clear, so the
  // erased cells take no colour.
  std::string out = "\x1b[?7l\x1b(B\x0f\x1b[0m\x1b[H\x1b[2J";
  std::vector<Tail> kept(static_cast<std::size_t>(rows));
  for (std::size_t r = 0; r < lines.size() && r < kept.size(); ++r) {
    const Line& line = lines[r];
    // A 100-cell line on 80 columns is cut at 80, and its last 20 cells become the tail.
    auto cut = std::min(line.size(), static_cast<std::size_t>(cols));
    // A wide character across the edge goes whole into the tail.
    if (cut < line.size() && cut > 0 && line[cut].width == 0) --cut;
    if (cut < line.size()) kept[r] = Tail{static_cast<int>(cut), Line(line.begin() + static_cast<std::ptrdiff_t>(cut), line.end())};
    if (cut == 0) continue;
    out += "\x1b[" + std::to_string(r + 1) + ";1H" + serialize_row(Line(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(cut)));
  }
  out += "\x1b[0m";
  // This text bypasses step, so the tracked values still hold what the output asked for and can be
  // restored from here on.
  if (mode(7)) out += "\x1b[?7h";
  if (graphics_charset) out += "\x1b(0";
  if (shifted_out) out += "\x0e";
  out += "\x1b[" + std::to_string(cursor.row + 1) + ";" + std::to_string(cursor.col + 1) + "H";
  if (!same_pen(saved_pen, Cell{})) out += sgr(saved_pen);
  write_carrying(vt, out);
  // Set only after the write: the clear reaches on_damage, which drops the tails of erased rows.
  tails = std::move(kept);
  last_printable = false;
  wrote_last_col = false;
}

// Everything is read with its tails before libvterm changes size, because afterwards the cut cells
// are gone.
void Screen::Impl::resize_to(int new_rows, int new_cols) {
  std::vector<Line> lines;
  for (int r = 0; r < rows; ++r) lines.push_back(full_row(r));
  VTermPos cursor{};
  vterm_state_get_cursorpos(state, &cursor);
  if (alternate) {
    // The primary screen waits above with its own cursor; the alternate one has no history.
    fit_rows(saved_primary, saved_cursor, new_rows, true);
    fit_rows(lines, cursor, new_rows, false);
  } else {
    fit_rows(lines, cursor, new_rows, true);
  }
  cursor.col = std::min(cursor.col, new_cols - 1);
  // Makes the callbacks ignore what libvterm does with its rows while resizing. fit_rows has
  // already moved them, and on_pushline would put them into the history twice.
  resizing = true;
  vterm_set_size(vt, new_rows, new_cols);
  resizing = false;
  // Updated only now: fit_rows records history widths with the old cols, while redraw cuts at the
  // new.
  rows = new_rows;
  cols = new_cols;
  region_top = region_bottom = 0;
  redraw(lines, cursor);
}

// Draws the rows saved at the switch, refitted if a resize came between, over libvterm's own copy.
// The cursor is the one libvterm restored, not saved_cursor.
void Screen::Impl::restore_primary() {
  primary_back = false;
  VTermPos cursor{};
  vterm_state_get_cursorpos(state, &cursor);
  std::vector<Line> lines = std::move(saved_primary);
  saved_primary.clear();
  redraw(lines, cursor);
}

// Follows one byte and returns true only when a finished CSI sequence needs feed_through to act.
// The state lives in members, so a sequence may be split over several calls.
bool Screen::Impl::step(unsigned char c) {
  switch (parse) {
    case Parse::Ground:
      if (c == 0x1b) {
        parse = Parse::Esc;
        last_printable = false;
      } else {
        last_printable = c >= 0x20 && c != 0x7f;
        if (c == 0x0e) shifted_out = true;
        if (c == 0x0f) shifted_out = false;
      }
      return false;
    case Parse::Esc:
      parse = Parse::Ground;
      switch (c) {
        case '[':
          parse = Parse::Csi;
          marker = intermediate = 0;
          params.clear();
          subs.clear();
          // -1 marks a parameter not given, as distinct from a written 0.
          param = -1;
          next_sub = false;
          break;
        case ']':
        case 'P':
        case '_':
        case '^':
        case 'X':
          // The body of a control string is skipped, so that its letters are not read as
          // sequences.
          parse = Parse::String;
          break;
        case '(':
          parse = Parse::EscCharset;
          break;
        case ')':
        case '*':
        case '+':
        case '#':
        case ' ':
        case '%':
          parse = Parse::EscOther;
          break;
        case 'c':
          reset_modes();
          break;
        case '=':
          keypad = true;
          break;
        case '>':
          keypad = false;
          break;
        case 0x1b:
          parse = Parse::Esc;
          break;
        default:
          break;
      }
      return false;
    case Parse::EscCharset:
      // An intermediate byte: the one that names the character set is still to come.
      if (c >= 0x20 && c <= 0x2f) return false;
      graphics_charset = c == '0';
      parse = Parse::Ground;
      return false;
    case Parse::EscOther:
      if (c < 0x20 || c > 0x2f) parse = Parse::Ground;
      return false;
    case Parse::Csi:
      if (c >= '0' && c <= '9') {
        // Capped so that endless digits cannot overflow.
        param = std::min<long>((param < 0 ? 0 : param) * 10 + (c - '0'), 1000000);
      } else if (c == ';' || c == ':') {
        params.push_back(param);
        subs.push_back(next_sub);
        // A colon makes the next value a sub-parameter: "4:3" gives params 4 and 3 with subs false
        // and true.
        next_sub = c == ':';
        param = -1;
      } else if (c >= 0x3c && c <= 0x3f) {
        marker = static_cast<char>(c);
      } else if (c >= 0x20 && c <= 0x2f) {
        intermediate = static_cast<char>(c);
      } else if (c >= 0x40 && c <= 0x7e) {
        // The last parameter is stored even when absent, so csi sees at least one entry.
        params.push_back(param);
        subs.push_back(next_sub);
        parse = Parse::Ground;
        return csi(static_cast<char>(c));
      } else if (c == 0x1b) {
        // ESC abandons the sequence and starts another; CAN and SUB below just abandon it.
        parse = Parse::Esc;
      } else if (c == 0x18 || c == 0x1a) {
        parse = Parse::Ground;
      }
      return false;
    case Parse::String:
      if (c == 0x07) parse = Parse::Ground;
      else if (c == 0x1b) parse = Parse::StringEsc;
      return false;
    case Parse::StringEsc:
      if (c == '\\') {
        parse = Parse::Ground;
        return false;
      }
      parse = Parse::Esc;
      // The ESC did not end the string but began a new sequence, so this byte is read again as the
      // one after ESC.
      return step(c);
  }
  return false;
}

// Handles a finished CSI sequence. True means either a pen change, marked by pen_set, or a switch
// of screens, whose direction is in switching_on.
bool Screen::Impl::csi(char final) {
  pen_set = marker == 0 && intermediate == 0 && final == 'm';
  if (pen_set) return true;
  if (marker == '?' && intermediate == 0 && (final == 'h' || final == 'l')) {
    const bool on = final == 'h';
    bool switches = false;
    // One sequence may set several modes, so each parameter is looked at.
    for (long p : params) {
      if (p == 47 || p == 1047 || p == 1049) switches = true;
      for (std::size_t i = 0; i < kTrackedModes.size(); ++i)
        if (kTrackedModes[i] == p) modes[i] = on;
    }
    switching_on = on;
    return switches;
  }
  // Rows count from 1. On 24 rows "5;30" is stored as 5 to 24, no parameters as 0, 0, and "10;5"
  // is ignored.
  if (marker == 0 && intermediate == 0 && final == 'r') {
    long top = params.empty() || params[0] <= 0 ? 1 : params[0];
    long bottom = params.size() < 2 || params[1] <= 0 ? rows : std::min<long>(params[1], rows);
    if (top < bottom) {
      bool whole = top == 1 && bottom == rows;
      region_top = whole ? 0 : static_cast<int>(top);
      region_bottom = whole ? 0 : static_cast<int>(bottom);
    }
    return false;
  }
  if (marker == 0 && intermediate == '!' && final == 'p') {
    // A soft reset.
    modes[0] = false;
    keypad = false;
    graphics_charset = false;
    region_top = region_bottom = 0;
  }
  return false;
}

// `from` is the first byte libvterm has not received yet. Bytes are held back until a sequence
// needs something read or written at that exact point, then the rest goes in at the end.
void Screen::Impl::feed_through(std::string_view bytes) {
  std::size_t from = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (!step(static_cast<unsigned char>(bytes[i]))) continue;
    if (pen_set) {
      // libvterm takes the sequence but for the attributes it does not keep, which the pen's
      // font carries (see extras_of).
      write_in_pieces(vt, bytes.data() + from, i - from);
      const int before = font_bits(state);
      write_in_pieces(vt, bytes.data() + i, 1);
      from = i + 1;
      carry_extras(vt, state, apply_extras(before, params, subs));
      continue;
    }
    if (switching_on && !alternate) {
      // Up to the switch's last byte, so the primary screen is read just before it goes.
      write_in_pieces(vt, bytes.data() + from, i - from);
      from = i;
      capture_primary();
    } else if (!switching_on && alternate) {
      // The final byte goes in too, so that libvterm is back on the primary screen and
      // on_settermprop has set primary_back before the saved rows are drawn.
      write_in_pieces(vt, bytes.data() + from, i + 1 - from);
      from = i + 1;
      if (primary_back) restore_primary();
    }
  }
  write_in_pieces(vt, bytes.data() + from, bytes.size() - from);
  // Left some other way (a reset): nothing to draw back.
  if (primary_back) {
    primary_back = false;
    saved_primary.clear();
  }
  // The plain-text path may start only between sequences, never inside one.
  ascii_boundary = !bytes.empty() && parse == Parse::Ground;
}

int Screen::Impl::on_damage(VTermRect rect, void* user) {
  auto* self = static_cast<Impl*>(user);
  // A row erased to its end loses what a narrowing cut off it too.
  if (rect.end_col >= self->cols && !self->resizing) {
    for (int r = std::max(rect.start_row, 0); r < rect.end_row && r < static_cast<int>(self->tails.size()); ++r) {
      auto& tail = self->tails[static_cast<std::size_t>(r)];
      // An erase that begins right of the tail's start leaves the tail alone.
      if (tail.cells.empty() || rect.start_col > tail.from) continue;
      bool blank = true;
      for (int c = rect.start_col; c < self->cols && blank; ++c) {
        VTermScreenCell cell{};
        vterm_screen_get_cell(self->screen, VTermPos{r, c}, &cell);
        blank = shows_nothing(cell_of(cell));
      }
      // For a tail from column 80 of 80, an erase from column 40 to the end finds 40 to 79 blank
      // and drops it.
      if (blank) tail = Tail{};
    }
  }
  // One character's cells: a glyph written there.
  self->wrote_last_col = rect.end_col >= self->cols && rect.end_row - rect.start_row == 1 && rect.end_col - rect.start_col <= 2;
  self->damaged_row = rect.start_row;
  return 1;
}

// wrote_last_col survives only while the cursor stays on the last column of the row just written.
int Screen::Impl::on_movecursor(VTermPos pos, VTermPos, int, void* user) {
  auto* self = static_cast<Impl*>(user);
  if (pos.row != self->damaged_row || pos.col != self->cols - 1) self->wrote_last_col = false;
  return 1;
}

int Screen::Impl::on_settermprop(VTermProp prop, VTermValue* val, void* user) {
  auto* self = static_cast<Impl*>(user);
  switch (prop) {
    case VTERM_PROP_CURSORVISIBLE:
      self->cursor_visible = val->boolean != 0;
      break;
    case VTERM_PROP_CURSORBLINK:
      self->cursor_blink = val->boolean != 0;
      self->cursor_style_set = true;
      break;
    case VTERM_PROP_CURSORSHAPE:
      self->cursor_shape = val->number;
      self->cursor_style_set = true;
      break;
    case VTERM_PROP_ALTSCREEN:
      self->alternate = val->boolean != 0;
      // Only a flag: this runs inside libvterm's input handling, so feed_through draws after that
      // write has returned.
      if (!self->alternate) self->primary_back = true;
      break;
    case VTERM_PROP_TITLE:
      self->title = val->string ? val->string : "";
      break;
    case VTERM_PROP_REVERSE:
      self->reverse_screen = val->boolean != 0;
      break;
    default:
      break;
  }
  return 1;
}

// Moves the tails along with scrolled rows. Scrolling 24 rows up by one takes the tail of row 5 to
// row 4 and leaves row 23 without one.
int Screen::Impl::on_moverect(VTermRect dest, VTermRect src, void* user) {
  auto* self = static_cast<Impl*>(user);
  // The rows this scroll pushed out have been handled, so the next scroll counts from the top
  // again.
  self->pushed_in_scroll = 0;
  self->wrote_last_col = false;
  self->damaged_row = -1;
  const int n = src.end_row - src.start_row;
  const auto fits = [&](const VTermRect& r) { return r.start_row >= 0 && r.start_row + n <= static_cast<int>(self->tails.size()); };
  if (self->resizing || dest.start_col != 0 || dest.end_col < self->cols || !fits(src) || !fits(dest)) return 0;
  std::vector<Tail> moved(static_cast<std::size_t>(std::max(n, 0)));
  // All tails are taken out before any is put back, because source and destination usually
  // overlap.
  for (int i = 0; i < n; ++i) moved[static_cast<std::size_t>(i)] = std::exchange(self->tails[static_cast<std::size_t>(src.start_row + i)], Tail{});
  for (int i = 0; i < n; ++i) self->tails[static_cast<std::size_t>(dest.start_row + i)] = std::move(moved[static_cast<std::size_t>(i)]);
  // libvterm damages the rows moved into, as it would without this callback.
  return 0;
}

// Stores a row leaving the top in the history, joined with its tail, which is taken out so that it
// is not reused. The width is that of the longer joined line where there is one.
int Screen::Impl::on_pushline(int cols, const VTermScreenCell* cells, void* user) {
  auto* self = static_cast<Impl*>(user);
  if (self->resizing) return 1;
  // The rows go from the top, in order, before the scroll moves the rest.
  const auto row = static_cast<std::size_t>(self->pushed_in_scroll++);
  Line line;
  line.reserve(static_cast<std::size_t>(cols));
  for (int c = 0; c < cols; ++c) line.push_back(cell_of(cells[c]));
  if (row < self->tails.size()) line = with_tail(std::move(line), std::exchange(self->tails[row], Tail{}));
  else line = trimmed(std::move(line));
  const int width = std::max(cols, static_cast<int>(line.size()));
  self->push_history(serialize_row(line), width);
  return 1;
}

namespace {
// The order is that of libvterm's struct. The last entry, which would hand rows back when the
// screen grows, stays empty because fit_rows does that itself.
const VTermScreenCallbacks kCallbacks = {
    Screen::Impl::on_damage,   Screen::Impl::on_moverect, Screen::Impl::on_movecursor, Screen::Impl::on_settermprop, nullptr, nullptr,
    Screen::Impl::on_pushline, nullptr,
};
}  // namespace

Screen::Screen(int rows, int cols, std::size_t scrollback) : impl_(std::make_unique<Impl>()) {
  impl_->rows = rows;
  impl_->cols = cols;
  impl_->limit = scrollback;
  impl_->vt = vterm_new(rows, cols);
  vterm_set_utf8(impl_->vt, 1);
  impl_->state = vterm_obtain_state(impl_->vt);
  impl_->screen = vterm_obtain_screen(impl_->vt);
  vterm_screen_set_callbacks(impl_->screen, &kCallbacks, impl_.get());
  // Damage has to arrive cell by cell: on_damage recognises a glyph in the last column by the size
  // of its rectangle.
  vterm_screen_set_damage_merge(impl_->screen, VTERM_DAMAGE_CELL);
  // Without this libvterm refuses the switch to the alternate screen.
  vterm_screen_enable_altscreen(impl_->screen, 1);
  vterm_screen_reset(impl_->screen, 1);
  impl_->reset_modes();
  impl_->tails.assign(static_cast<std::size_t>(rows), Impl::Tail{});
}

// Frees the state and screen too, which belong to the VTerm.
Screen::~Screen() { vterm_free(impl_->vt); }

void Screen::feed(std::string_view input) {
  // A character cut by the read waits for its end.
  std::string joined;
  std::string_view bytes = input;
  if (!impl_->unfinished.empty()) {
    // `bytes` points into `joined` from here on, so `joined` has to live until the loop ends.
    joined = std::exchange(impl_->unfinished, {});
    joined.append(input);
    bytes = joined;
  }
  const std::size_t held = unfinished_character(bytes);
  // Copied before the view is shortened, to be put in front of the next input.
  impl_->unfinished.assign(bytes.substr(bytes.size() - held));
  bytes.remove_suffix(held);
  std::size_t at = 0;
  while (at < bytes.size()) {
    int col = 0;
    if (impl_->plain_text_may_start(col)) {
      // Returns 0 when too few whole rows would be made; the line then goes through libvterm
      // below, so each round makes progress.
      at += impl_->feed_plain_text(bytes.substr(at), col);
      if (at >= bytes.size()) break;
    }
    // Through libvterm up to the next line's start, where plain lines may begin again.
    std::size_t line_end = bytes.find('\n', at);
    std::size_t end = line_end == std::string_view::npos ? bytes.size() : line_end + 1;
    impl_->feed_through(bytes.substr(at, end - at));
    at = end;
  }
}

void Screen::resize(int rows, int cols) {
  // An unchanged size must not redraw or move rows to or from the history.
  if (rows == impl_->rows && cols == impl_->cols) return;
  impl_->resize_to(rows, cols);
}

int Screen::rows() const { return impl_->rows; }
int Screen::cols() const { return impl_->cols; }

std::size_t Screen::scrollback_size() const { return impl_->scrollback.size(); }

// Index 0 is the oldest row; an index past the end throws.
Line Screen::scrollback_line(std::size_t i) const {
  return Impl::read_history(impl_->scrollback.at(i));
}

// May be longer than cols, since the cells a narrowing cut off are included.
Line Screen::screen_row(int row) const { return impl_->full_row(row); }

Screen::Cursor Screen::cursor() const {
  VTermPos pos{};
  vterm_state_get_cursorpos(impl_->state, &pos);
  return Cursor{pos.row, pos.col, impl_->cursor_visible};
}

bool Screen::alternate() const { return impl_->alternate; }
std::string Screen::title() const { return impl_->title; }

}  // namespace bv::terminal

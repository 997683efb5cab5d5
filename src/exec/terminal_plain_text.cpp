#include <algorithm>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "exec/terminal_screen.hpp"
#include "exec/terminal_screen_parts.hpp"

namespace bv::terminal {
using namespace detail;

bool Screen::Impl::plain_text_may_start(int& col) const {
  if (!ascii_boundary || alternate || region_top > 0 || !mode(7) || mode(6) || graphics_charset || shifted_out) return false;
  VTermPos pos{};
  vterm_state_get_cursorpos(state, &pos);
  if (pos.row != rows - 1 || !tails.back().cells.empty()) return false;
  for (int c = pos.col; c < cols; ++c) {
    VTermScreenCell cell{};
    vterm_screen_get_cell(screen, VTermPos{rows - 1, c}, &cell);
    if (!shows_nothing(cell_of(cell))) return false;
  }
  col = pos.col;
  return true;
}

Screen::Impl::PlainRun Screen::Impl::scan_plain(std::string_view bytes, int col, const std::string& head,
                                                  std::size_t keep_from) const {
  constexpr std::size_t kMaxPen = 512;
  const Cell start_pen = pen();
  bool pen_plain = same_pen(start_pen, Cell{});
  PenTracker tracker(pen_plain);
  std::string pen_text = pen_plain ? std::string("\x1b[0m") : sgr(start_pen);
  PlainRun run;
  std::size_t row_index = 0;
  std::string row = keep_from == 0 ? head + pen_text : std::string();
  int count = col;
  // Whether an erase may have coloured the row's empty cells.
  bool row_erases = false;
  // After a carriage return the row is rewritten from its start: its text stands for the row
  // only once the rewrite covers the old one (an erase to the end, or at least as many cells
  // over a row nothing coloured). Until then no stop is made, so what ends the run there
  // leaves the rewrite to libvterm.
  bool rewriting = false;
  int rewritten_from = 0;
  const auto end_row = [&] {
    if (row_index >= keep_from) {
      if (!pen_plain) row += "\x1b[0m";
      run.rows.push_back(std::move(row));
    }
    ++row_index;
    row.clear();
    if (row_index >= keep_from) row = pen_plain ? pen_text : pen_text + "\x1b[K";
    row_erases = !pen_plain;
    count = 0;
  };
  std::size_t kept_rows = 0;
  std::string kept_row;
  const auto stop_here = [&](std::size_t at) {
    run.taken = at;
    run.whole_rows = row_index;
    kept_rows = run.rows.size();
    kept_row = row;
    run.pen = pen_text;
    run.col = count;
  };
  stop_here(0);
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  // Marks join the character just placed, in a cell of libvterm's size; anywhere else (after a
  // line end or a sequence) they are left to libvterm.
  bool after_glyph = false;
  int marks = 0;
  while (i < n) {
    int columns = 0;
    if (std::size_t size = fast_character(bytes, i, columns); size > 0) {
      std::size_t run = i;
      bool unfinished = false;
      while (size > 0) {
        if (columns == 0) {
          if (!after_glyph || marks + 1 >= VTERM_MAX_CHARS_PER_CELL) {
            unfinished = true;
            break;
          }
          ++marks;
        } else {
          // A character that does not fit wraps (a wide one leaves the last column empty); not
          // in a rewrite that does not yet cover the row.
          if (count + columns > cols) {
            if (rewriting) {
              unfinished = true;
              break;
            }
            if (row_index >= keep_from) row.append(bytes.data() + run, i - run);
            run = i;
            end_row();
          }
          count += columns;
          after_glyph = true;
          marks = 0;
          if (rewriting && !row_erases && count >= rewritten_from) rewriting = false;
        }
        i += size;
        size = i < n ? fast_character(bytes, i, columns) : 0;
      }
      if (unfinished) break;
      if (row_index >= keep_from) row.append(bytes.data() + run, i - run);
      // The reader's bytes may end inside a row.
      if (i == n && !rewriting) stop_here(n);
      continue;
    }
    after_glyph = false;
    if (bytes[i] == '\r' && i + 1 < n && bytes[i + 1] == '\n') {
      if (rewriting) break;
      end_row();
      i += 2;
      stop_here(i);
      continue;
    }
    if (bytes[i] == '\r' && i + 1 < n) {
      // A line redrawn in place (a progress bar).
      if (rewriting) break;
      stop_here(i);
      if (count > 0) {
        rewriting = true;
        rewritten_from = count;
        if (row_index >= keep_from) row = pen_text;
        count = 0;
      }
      ++i;
      continue;
    }
    if (bytes[i] != 0x1b || i + 1 >= n || bytes[i + 1] != '[') break;
    std::size_t j = i + 2;
    while (j < n && ((bytes[j] >= '0' && bytes[j] <= '9') || bytes[j] == ';')) ++j;
    if (j >= n) break;
    const std::string_view params = bytes.substr(i + 2, j - i - 2);
    const std::string_view seq = bytes.substr(i, j + 1 - i);
    if (bytes[j] == 'm') {
      // The default pen again: one reset; a leading zero: what came before no longer counts.
      tracker.apply(params);
      const bool plain = tracker.is_default();
      const bool resets = params.empty() || params[0] == ';' || params[0] == '0';
      if (plain) pen_text = "\x1b[0m";
      else if (resets) pen_text.assign(seq);
      else pen_text.append(seq);
      pen_plain = plain;
      if (pen_text.size() > kMaxPen) break;
    } else if (bytes[j] == 'K' && (params.empty() || params == "0")) {
      // An erase where the cursor waits to wrap is left to libvterm.
      if (count == cols) break;
      // It clears what a rewrite did not cover.
      rewriting = false;
      row_erases = true;
    } else {
      break;
    }
    if (row_index >= keep_from) row.append(seq);
    i = j + 1;
    if (i == n && !rewriting) stop_here(n);
  }
  run.rows.resize(kept_rows);
  run.rows.push_back(kept_row);
  return run;
}

std::size_t Screen::Impl::feed_plain_text(std::string_view bytes, int col) {
  constexpr std::size_t kMinRows = 16;
  std::string head;
  if (col > 0) {
    Line cells;
    for (int c = 0; c < col; ++c) {
      VTermScreenCell cell{};
      vterm_screen_get_cell(screen, VTermPos{rows - 1, c}, &cell);
      cells.push_back(cell_of(cell));
    }
    head = serialize_row(cells);
  }
  const PlainRun counted = scan_plain(bytes, col, head, std::numeric_limits<std::size_t>::max());
  if (counted.whole_rows < kMinRows) return 0;
  // Of the rows above the last one, the rows made, and the unfinished last row, in order,
  // the screen is the last `rows`, the history the `limit` before them.
  const std::size_t made = counted.whole_rows;
  const std::size_t total = static_cast<std::size_t>(rows - 1) + made + 1;
  const std::size_t first_kept = total > limit + static_cast<std::size_t>(rows) ? total - limit - static_cast<std::size_t>(rows) : 0;
  const std::size_t above = static_cast<std::size_t>(rows - 1);
  const std::size_t keep_from = first_kept > above ? first_kept - above : 0;
  PlainRun run = scan_plain(bytes.substr(0, counted.taken), col, head, keep_from);
  std::vector<std::string> all;
  all.reserve(total - first_kept);
  // Rows that go into the history go whole; those that stay keep what was cut off them.
  std::vector<int> widths;
  for (std::size_t r = first_kept; r < above; ++r) {
    Line line = r < made ? full_row(static_cast<int>(r)) : row_cells(static_cast<int>(r));
    widths.push_back(std::max(cols, static_cast<int>(line.size())));
    all.push_back(serialize_row(line));
  }
  std::vector<Tail> moved(static_cast<std::size_t>(rows));
  for (std::size_t r = made; r < above; ++r) moved[r - made] = std::move(tails[r]);
  for (auto& text : run.rows) all.push_back(std::move(text));
  const std::size_t split = all.size() - static_cast<std::size_t>(rows);
  for (std::size_t k = 0; k < split; ++k) {
    push_history(std::move(all[k]), k < widths.size() ? widths[k] : cols);
  }
  std::string redraw = "\x1b[0m\x1b[H\x1b[2J";
  for (int r = 0; r < rows; ++r) {
    const std::string& text = all[split + static_cast<std::size_t>(r)];
    if (text.empty()) continue;
    redraw += "\x1b[" + std::to_string(r + 1) + ";1H" + text + "\x1b[0m";
  }
  redraw += run.pen;
  // A full last row leaves the cursor waiting to wrap, as the text itself did.
  if (run.col < cols) redraw += "\x1b[" + std::to_string(rows) + ";" + std::to_string(run.col + 1) + "H";
  write_carrying(vt, redraw);
  tails = std::move(moved);
  last_printable = run.col == cols;
  ascii_boundary = true;
  return run.taken;
}

}  // namespace bv::terminal

#include "exec/terminal_screen.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <limits>
#include <utility>

#include <unicode/uchar.h>

#include "core/utf8.hpp"

namespace bv::terminal {
namespace {

constexpr std::uint32_t kWideRightHalf = 0xFFFFFFFFu;
// libvterm decodes a run of text into an array on the stack as long as the run: the bytes go
// in pieces of this size at most.
constexpr std::size_t kFeedPiece = 16 * 1024;

// Whole characters only: libvterm shows a character cut between two writes as U+FFFD.
void write_in_pieces(VTerm* vt, const char* bytes, std::size_t size) {
  std::size_t at = 0;
  while (at < size) {
    std::size_t end = std::min(at + kFeedPiece, size);
    while (end < size && end > at && (static_cast<unsigned char>(bytes[end]) & 0xC0) == 0x80) --end;
    if (end == at) end = std::min(at + kFeedPiece, size);
    vterm_input_write(vt, bytes + at, end - at);
    at = end;
  }
}

// How many bytes at the end of `bytes` start a character that has not fully arrived.
std::size_t unfinished_character(std::string_view bytes) {
  const std::size_t n = bytes.size();
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    const auto b = static_cast<unsigned char>(bytes[n - back]);
    if ((b & 0xC0) == 0x80) continue;
    const std::size_t length = b >= 0xF8 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    return length > back ? back : 0;
  }
  return 0;
}

Colour colour_of(const VTermColor& c, bool is_default) {
  Colour out;
  if (is_default) return out;
  if (VTERM_COLOR_IS_INDEXED(&c)) {
    out.kind = Colour::Kind::Indexed;
    out.index = c.indexed.idx;
  } else {
    out.kind = Colour::Kind::Rgb;
    out.red = c.rgb.red;
    out.green = c.rgb.green;
    out.blue = c.rgb.blue;
  }
  return out;
}

void append_colour(std::string& out, const Colour& c, int base, int bright_base) {
  switch (c.kind) {
    case Colour::Kind::Default:
      return;
    case Colour::Kind::Indexed:
      if (c.index < 8) out += ";" + std::to_string(base + c.index);
      else if (c.index < 16) out += ";" + std::to_string(bright_base + c.index - 8);
      else out += ";" + std::to_string(base + 8) + ";5;" + std::to_string(c.index);
      return;
    case Colour::Kind::Rgb:
      out += ";" + std::to_string(base + 8) + ";2;" + std::to_string(c.red) + ";" + std::to_string(c.green) + ";" +
             std::to_string(c.blue);
      return;
  }
}

// libvterm 0.1.4 keeps no dim, invisible or overlined text: the pen's font (SGR 10-19, which
// the page's widget never draws) carries them, as these bits.
constexpr int kDim = 1, kConceal = 2, kOverline = 4;

void set_extras(Cell& cell, int bits) {
  cell.dim = (bits & kDim) != 0;
  cell.conceal = (bits & kConceal) != 0;
  cell.overline = (bits & kOverline) != 0;
}

int font_bits(VTermState* state) {
  VTermValue v{};
  return vterm_state_get_penattr(state, VTERM_ATTR_FONT, &v) ? v.number : 0;
}

// The bits after an SGR's parameters (`subs`: the parameter is a colon part of the one before).
int apply_extras(int bits, const std::vector<long>& params, const std::vector<bool>& subs) {
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (i < subs.size() && subs[i]) continue;
    const long a = params[i] < 0 ? 0 : params[i];
    if (a == 0) bits = 0;
    else if (a == 2) bits |= kDim;
    else if (a == 22) bits &= ~kDim;  // normal intensity
    else if (a == 8) bits |= kConceal;
    else if (a == 28) bits &= ~kConceal;
    else if (a == 53) bits |= kOverline;
    else if (a == 55) bits &= ~kOverline;
    else if ((a == 38 || a == 48 || a == 58) && i + 1 < params.size() && !(i + 1 < subs.size() && subs[i + 1]))
      i += params[i + 1] == 5 ? 2 : params[i + 1] == 2 ? 4 : 0;
  }
  return bits;
}

// After libvterm took an SGR: its font set to the bits.
void carry_extras(VTerm* vt, VTermState* state, int bits) {
  if (font_bits(state) == bits) return;
  const std::string font = "\x1b[" + std::to_string(10 + bits) + "m";
  vterm_input_write(vt, font.data(), font.size());
}

}  // namespace

void write_carrying(VTerm* vt, std::string_view bytes) {
  VTermState* state = vterm_obtain_state(vt);
  std::size_t from = 0;
  std::vector<long> params;
  std::vector<bool> subs;
  for (std::size_t i = bytes.find("\x1b["); i != std::string_view::npos; i = bytes.find("\x1b[", i)) {
    std::size_t j = i + 2;
    params.clear();
    subs.clear();
    long param = -1;
    bool sub = false;
    for (; j < bytes.size(); ++j) {
      const char c = bytes[j];
      if (c >= '0' && c <= '9') {
        param = std::min<long>((param < 0 ? 0 : param) * 10 + (c - '0'), 1000000);
      } else if (c == ';' || c == ':') {
        params.push_back(param);
        subs.push_back(sub);
        sub = c == ':';
        param = -1;
      } else {
        break;
      }
    }
    if (j >= bytes.size() || bytes[j] != 'm') {
      i = j;
      continue;
    }
    params.push_back(param);
    subs.push_back(sub);
    write_in_pieces(vt, bytes.data() + from, j - from);
    const int before = font_bits(state);
    write_in_pieces(vt, bytes.data() + j, 1);
    from = j + 1;
    carry_extras(vt, state, apply_extras(before, params, subs));
    i = from;
  }
  write_in_pieces(vt, bytes.data() + from, bytes.size() - from);
}

namespace {

// The pen of a cell: everything but its text.
bool same_pen(const Cell& a, const Cell& b) {
  return a.bold == b.bold && a.italic == b.italic && a.blink == b.blink && a.reverse == b.reverse &&
         a.strike == b.strike && a.underline == b.underline && a.dim == b.dim && a.conceal == b.conceal &&
         a.overline == b.overline && a.fg == b.fg && a.bg == b.bg;
}

// A full SGR: reset, then every attribute the pen has.
std::string sgr(const Cell& pen) {
  std::string out = "\x1b[0";
  if (pen.bold) out += ";1";
  if (pen.dim) out += ";2";
  if (pen.italic) out += ";3";
  if (pen.underline == 1) out += ";4";
  if (pen.underline == 2) out += ";21";
  if (pen.underline == 3) out += ";4:3";
  if (pen.blink) out += ";5";
  if (pen.reverse) out += ";7";
  if (pen.conceal) out += ";8";
  if (pen.strike) out += ";9";
  if (pen.overline) out += ";53";
  append_colour(out, pen.fg, 30, 90);
  append_colour(out, pen.bg, 40, 100);
  return out + "m";
}

bool shows_nothing(const Cell& c) { return c.text == " " && c.width == 1 && same_pen(c, Cell{}); }

// One row as text and SGR sequences, from a pen reset to the default and back to it.
std::string serialize_row(const Line& line) {
  std::string out;
  const Cell plain;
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

// Whether a run of SGR sequences has left the pen at the default, for the attributes whose
// meaning is plain; any other parameter leaves it unknown (taken as coloured) until a reset.
// A build log turns attributes off one by one ("\x1b[4m…\x1b[24m") as often as it resets.
class PenTracker {
public:
  explicit PenTracker(bool plain) : unknown_(!plain) {}

  void apply(std::string_view params) {
    std::array<long, 16> args{};
    std::size_t count = 1;
    for (char c : params) {
      if (c != ';') {
        args[count - 1] = std::min(args[count - 1] * 10 + (c - '0'), 100000L);
      } else if (count == args.size()) {
        unknown_ = true;
        return;
      } else {
        ++count;
      }
    }
    for (std::size_t i = 0; i < count; ++i) {
      const long a = args[i];
      if (a == 0) {
        on_ = 0;
        unknown_ = false;
      } else if (a == 1 || a == 3 || a == 4 || a == 5 || a == 7 || a == 9 || a == 21) {
        on_ |= bit(a == 21 ? 4 : a);
      } else if (a == 22 || a == 23 || a == 24 || a == 25 || a == 27 || a == 29) {
        // 22 is normal intensity: bold off.
        on_ &= ~bit(a == 22 ? 1 : a - 20);
      } else if (a >= 11 && a <= 19) {
        on_ |= kFont;
      } else if (a == 10) {
        on_ &= ~kFont;
      } else if ((a >= 30 && a <= 37) || (a >= 90 && a <= 97)) {
        on_ |= kFg;
      } else if (a == 39) {
        on_ &= ~kFg;
      } else if ((a >= 40 && a <= 47) || (a >= 100 && a <= 107)) {
        on_ |= kBg;
      } else if (a == 49) {
        on_ &= ~kBg;
      } else if ((a == 38 || a == 48) && i + 2 < count && args[i + 1] == 5) {
        on_ |= a == 38 ? kFg : kBg;
        i += 2;
      } else if ((a == 38 || a == 48) && i + 4 < count && args[i + 1] == 2) {
        on_ |= a == 38 ? kFg : kBg;
        i += 4;
      } else {
        unknown_ = true;
        return;
      }
    }
  }

  bool is_default() const { return !unknown_ && on_ == 0; }

private:
  static constexpr unsigned bit(long sgr) { return 1u << sgr; }
  static constexpr unsigned kFont = 1u << 10, kFg = 1u << 11, kBg = 1u << 12;
  unsigned on_ = 0;
  bool unknown_;
};

// DEC private modes a program switches that change what later output or input means.
constexpr std::array<int, 12> kTrackedModes{1, 6, 7, 9, 1000, 1002, 1003, 1004, 1005, 1006, 1015, 2004};

bool mode_default(int mode) { return mode == 7; }

}  // namespace

bool draws_one_column(char32_t cp) {
  // A character newer than libvterm's width table takes one column there unless it is a mark,
  // which is left out anyway.
  static const std::vector<bool> table = [] {
    std::vector<bool> one(0x10000, false);
    for (UChar32 c = 0x20; c < 0x10000; ++c) {
      if (c >= 0x7f && c < 0xa0) continue;
      // Hangul vowels and finals join the syllable before them.
      if (c >= 0x1160 && c <= 0x11ff) continue;
      // libvterm draws this whole range wide, narrow symbols in it too.
      if (c >= 0x2e80 && c <= 0xa4cf) continue;
      // Marks when its table was made, no longer marks since.
      if (c == 0x06de || c == 0x1734) continue;
      const auto width = static_cast<UEastAsianWidth>(u_getIntPropertyValue(c, UCHAR_EAST_ASIAN_WIDTH));
      if (width != U_EA_NEUTRAL && width != U_EA_NARROW && width != U_EA_HALFWIDTH && width != U_EA_AMBIGUOUS) continue;
      switch (u_charType(c)) {
        case U_NON_SPACING_MARK: case U_ENCLOSING_MARK: case U_FORMAT_CHAR: case U_CONTROL_CHAR:
        case U_SURROGATE: case U_PRIVATE_USE_CHAR: case U_UNASSIGNED:
          continue;
        default:
          break;
      }
      if (u_hasBinaryProperty(c, UCHAR_NONCHARACTER_CODE_POINT) || u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT)) continue;
      one[static_cast<std::size_t>(c)] = true;
    }
    return one;
  }();
  return cp < table.size() && table[cp];
}

namespace {

// The columns libvterm gives a character drawn wide (2), or joined to the one before it (0), as
// libvterm itself answers once for each; -1 for any other, which libvterm places each time.
int libvterm_columns(char32_t cp) {
  static const std::vector<std::int8_t> table = [] {
    std::vector<std::int8_t> columns(0x110000, -1);
    VTerm* vt = vterm_new(1, 8);
    vterm_set_utf8(vt, 1);
    VTermScreen* screen = vterm_obtain_screen(vt);
    vterm_screen_reset(screen, 1);
    VTermState* state = vterm_obtain_state(vt);
    std::string probe;
    for (UChar32 c = 0xa0; c < 0x110000; ++c) {
      const auto type = u_charType(c);
      if (type == U_UNASSIGNED || type == U_SURROGATE || type == U_PRIVATE_USE_CHAR) continue;
      const auto width = u_getIntPropertyValue(c, UCHAR_EAST_ASIAN_WIDTH);
      const bool wide = width == U_EA_WIDE || width == U_EA_FULLWIDTH || u_hasBinaryProperty(c, UCHAR_EMOJI_PRESENTATION) ||
                        (c >= 0x2e80 && c <= 0xa4cf);
      const bool mark = type == U_NON_SPACING_MARK || type == U_ENCLOSING_MARK || type == U_COMBINING_SPACING_MARK ||
                        type == U_FORMAT_CHAR;
      if (!wide && !mark) continue;
      probe = "\x1b[H\x1b[Ka";
      utf8::append(probe, static_cast<char32_t>(c));
      vterm_input_write(vt, probe.data(), probe.size());
      VTermPos pos{};
      vterm_state_get_cursorpos(state, &pos);
      VTermScreenCell first{}, second{};
      vterm_screen_get_cell(screen, VTermPos{0, 0}, &first);
      vterm_screen_get_cell(screen, VTermPos{0, 1}, &second);
      const auto cp32 = static_cast<std::uint32_t>(c);
      if (pos.col == 1 && first.chars[1] == cp32 && first.chars[2] == 0) columns[static_cast<std::size_t>(c)] = 0;
      else if (pos.col == 3 && second.chars[0] == cp32 && second.chars[1] == 0 && second.width == 2)
        columns[static_cast<std::size_t>(c)] = 2;
    }
    vterm_free(vt);
    return columns;
  }();
  return cp < table.size() ? table[cp] : -1;
}

}  // namespace

Cell cell_of(const VTermScreenCell& cell) {
  Cell out;
  if (cell.chars[0] == kWideRightHalf) {
    // Drawn by the character on its left: what libvterm keeps here shows nowhere.
    out.text.clear();
    out.width = 0;
    return out;
  }
  if (cell.chars[0] != 0) {
    out.text.clear();
    for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i] != 0; ++i)
      utf8::append(out.text, static_cast<char32_t>(cell.chars[i]));
    out.width = cell.width;
  }
  out.bold = cell.attrs.bold;
  out.italic = cell.attrs.italic;
  out.blink = cell.attrs.blink;
  out.reverse = cell.attrs.reverse;
  out.strike = cell.attrs.strike;
  out.underline = static_cast<int>(cell.attrs.underline);
  set_extras(out, static_cast<int>(cell.attrs.font));
  out.fg = colour_of(cell.fg, VTERM_COLOR_IS_DEFAULT_FG(&cell.fg));
  out.bg = colour_of(cell.bg, VTERM_COLOR_IS_DEFAULT_BG(&cell.bg));
  return out;
}

Line trimmed(Line line) {
  while (!line.empty() && shows_nothing(line.back())) line.pop_back();
  return line;
}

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
  explicit RowReader(int cols) : cols_(std::max(cols, 1)), vt_(vterm_new(1, cols_)) {
    vterm_set_utf8(vt_, 1);
    screen_ = vterm_obtain_screen(vt_);
    vterm_screen_reset(screen_, 1);
  }
  ~RowReader() { vterm_free(vt_); }
  RowReader(const RowReader&) = delete;
  RowReader& operator=(const RowReader&) = delete;

  std::vector<VTermScreenCell> read(const std::string& row) {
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

struct Screen::Impl {
  VTerm* vt = nullptr;
  VTermScreen* screen = nullptr;
  VTermState* state = nullptr;
  int rows = 0, cols = 0;
  std::size_t limit = kScrollbackLines;
  // Oldest first, each already serialized (a snapshot is then mostly a concatenation), with
  // the width it is read back at: the screen's then, or the whole row's when wider.
  struct HistoryRow {
    std::string text;
    int width = 0;
  };
  std::deque<HistoryRow> scrollback;

  bool alternate = false;
  // The primary screen while the alternate one is shown: libvterm shows only the current one.
  std::vector<Line> saved_primary;
  VTermPos saved_cursor{0, 0};
  // The alternate screen has just been left: the primary one is drawn back from saved_primary.
  bool primary_back = false;
  // What a narrowing cut off each screen row (libvterm 0.1.4 keeps no cells past the width):
  // the row goes on from column `from` with these cells, as long as libvterm shows nothing
  // there. The rows stay whole in the history, in copies and when the screen widens again.
  struct Tail {
    int from = 0;
    Line cells;
  };
  std::vector<Tail> tails;
  // Rows pushed to the history by the scroll under way (from the top, in order).
  int pushed_in_scroll = 0;
  // libvterm's own resize is quiet: the screen rebuilds itself.
  bool resizing = false;
  bool switching_on = false;
  bool cursor_visible = true;
  bool cursor_style_set = false;
  bool cursor_blink = true;
  int cursor_shape = VTERM_PROP_CURSORSHAPE_BLOCK;
  bool reverse_screen = false;
  std::string title;

  // What libvterm keeps to itself, followed from the byte stream.
  enum class Parse { Ground, Esc, EscCharset, EscOther, Csi, String, StringEsc } parse = Parse::Ground;
  char marker = 0;
  char intermediate = 0;
  std::vector<long> params;
  // Whether each parameter came after a colon (a part of the one before).
  std::vector<bool> subs;
  bool next_sub = false;
  long param = -1;
  // The byte that ended the sequence set the pen (SGR).
  bool pen_set = false;
  std::array<bool, kTrackedModes.size()> modes{};
  bool keypad = false;
  bool graphics_charset = false;
  bool shifted_out = false;
  // The last byte fed ended a character (input is fed in whole characters), outside any
  // sequence.
  bool ascii_boundary = true;
  std::string unfinished;
  int region_top = 0, region_bottom = 0;  // 0: the whole screen
  // For the pending wrap after a character in the last column, which libvterm does not show:
  // the last byte printed, the last column written, and the cursor not moved since.
  bool last_printable = false;
  bool wrote_last_col = false;
  int damaged_row = -1;

  void reset_modes() {
    for (std::size_t i = 0; i < kTrackedModes.size(); ++i) modes[i] = mode_default(kTrackedModes[i]);
    keypad = false;
    graphics_charset = false;
    shifted_out = false;
    region_top = region_bottom = 0;
  }
  bool mode(int m) const {
    for (std::size_t i = 0; i < kTrackedModes.size(); ++i)
      if (kTrackedModes[i] == m) return modes[i];
    return false;
  }

  Line raw_row(int row) const {
    Line line;
    line.reserve(static_cast<std::size_t>(cols));
    for (int c = 0; c < cols; ++c) {
      VTermScreenCell cell{};
      vterm_screen_get_cell(screen, VTermPos{row, c}, &cell);
      line.push_back(cell_of(cell));
    }
    return line;
  }
  // What libvterm shows of a row, trimmed.
  Line row_cells(int row) const { return trimmed(raw_row(row)); }

  // A row as libvterm shows it, and what a narrowing cut off it.
  static Line with_tail(Line line, const Tail& tail) {
    if (tail.cells.empty() || tail.from > static_cast<int>(line.size())) return trimmed(std::move(line));
    for (std::size_t c = static_cast<std::size_t>(tail.from); c < line.size(); ++c)
      if (!shows_nothing(line[c])) return trimmed(std::move(line));
    line.resize(static_cast<std::size_t>(tail.from));
    line.insert(line.end(), tail.cells.begin(), tail.cells.end());
    return trimmed(std::move(line));
  }
  // The whole row, trimmed.
  Line full_row(int row) const {
    if (static_cast<std::size_t>(row) >= tails.size() || tails[static_cast<std::size_t>(row)].cells.empty()) return row_cells(row);
    return with_tail(raw_row(row), tails[static_cast<std::size_t>(row)]);
  }

  void push_history(std::string row, int width) {
    scrollback.push_back(HistoryRow{std::move(row), width});
    while (scrollback.size() > limit) scrollback.pop_front();
  }

  static Line read_history(const HistoryRow& row) {
    RowReader reader(row.width);
    auto cells = reader.read(row.text);
    return cells_of(cells.data(), static_cast<int>(cells.size()));
  }

  void capture_primary() {
    saved_primary.clear();
    for (int r = 0; r < rows; ++r) saved_primary.push_back(full_row(r));
    vterm_state_get_cursorpos(state, &saved_cursor);
    // They belong to the primary screen's rows, kept above.
    tails.assign(static_cast<std::size_t>(rows), Tail{});
  }

  // Fits a screen's whole rows to `new_rows`: fewer, the blank rows under the cursor go first,
  // then the oldest at the top (into the history, for the primary screen), so the newest rows
  // stay; more, with the cursor on the last row, rows come back from the history, as the page's
  // widget brings them back (else blank rows are added below).
  void fit_rows(std::vector<Line>& lines, VTermPos& cursor, int new_rows, bool primary) {
    const auto wanted = static_cast<std::size_t>(new_rows);
    while (lines.size() > wanted && static_cast<int>(lines.size()) - 1 > cursor.row && lines.back().empty()) lines.pop_back();
    std::size_t first = 0;
    while (lines.size() - first > wanted) {
      if (primary) push_history(serialize_row(lines[first]), std::max(cols, static_cast<int>(lines[first].size())));
      ++first;
    }
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(first));
    cursor.row -= static_cast<int>(first);
    if (primary && lines.size() < wanted && !scrollback.empty() && cursor.row + 1 >= static_cast<int>(lines.size())) {
      std::size_t back = 0;
      while (lines.size() + back < wanted && back < scrollback.size()) ++back;
      std::vector<Line> returned;
      for (std::size_t k = scrollback.size() - back; k < scrollback.size(); ++k) returned.push_back(read_history(scrollback[k]));
      scrollback.erase(scrollback.end() - static_cast<std::ptrdiff_t>(back), scrollback.end());
      lines.insert(lines.begin(), returned.begin(), returned.end());
      cursor.row += static_cast<int>(back);
    }
    cursor.row = std::clamp(cursor.row, 0, new_rows - 1);
  }

  // Draws whole rows into libvterm at its current size, each cut at the width with the rest
  // kept as its tail; the cursor, pen and character set are as they were.
  void redraw(const std::vector<Line>& lines, VTermPos cursor) {
    const Cell saved_pen = pen();
    std::string out = "\x1b[?7l\x1b(B\x0f\x1b[0m\x1b[H\x1b[2J";
    std::vector<Tail> kept(static_cast<std::size_t>(rows));
    for (std::size_t r = 0; r < lines.size() && r < kept.size(); ++r) {
      const Line& line = lines[r];
      auto cut = std::min(line.size(), static_cast<std::size_t>(cols));
      // A wide character across the edge goes whole into the tail.
      if (cut < line.size() && cut > 0 && line[cut].width == 0) --cut;
      if (cut < line.size()) kept[r] = Tail{static_cast<int>(cut), Line(line.begin() + static_cast<std::ptrdiff_t>(cut), line.end())};
      if (cut == 0) continue;
      out += "\x1b[" + std::to_string(r + 1) + ";1H" + serialize_row(Line(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(cut)));
    }
    out += "\x1b[0m";
    if (mode(7)) out += "\x1b[?7h";
    if (graphics_charset) out += "\x1b(0";
    if (shifted_out) out += "\x0e";
    out += "\x1b[" + std::to_string(cursor.row + 1) + ";" + std::to_string(cursor.col + 1) + "H";
    if (!same_pen(saved_pen, Cell{})) out += sgr(saved_pen);
    write_carrying(vt, out);
    tails = std::move(kept);
    last_printable = false;
    wrote_last_col = false;
  }

  void resize_to(int new_rows, int new_cols) {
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
    resizing = true;
    vterm_set_size(vt, new_rows, new_cols);
    resizing = false;
    rows = new_rows;
    cols = new_cols;
    region_top = region_bottom = 0;
    redraw(lines, cursor);
  }

  // Back from the alternate screen: libvterm's primary screen has the size it had when it was
  // left, so it is drawn again from the whole rows kept.
  void restore_primary() {
    primary_back = false;
    VTermPos cursor{};
    vterm_state_get_cursorpos(state, &cursor);
    std::vector<Line> lines = std::move(saved_primary);
    saved_primary.clear();
    redraw(lines, cursor);
  }

  // Steps the byte parser; true when this byte ends a switch of screens (to the alternate one
  // when switching_on) or sets the pen (pen_set).
  bool step(unsigned char c) {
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
            param = -1;
            next_sub = false;
            break;
          case ']':
          case 'P':
          case '_':
          case '^':
          case 'X':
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
        if (c >= 0x20 && c <= 0x2f) return false;
        graphics_charset = c == '0';
        parse = Parse::Ground;
        return false;
      case Parse::EscOther:
        if (c < 0x20 || c > 0x2f) parse = Parse::Ground;
        return false;
      case Parse::Csi:
        if (c >= '0' && c <= '9') {
          param = std::min<long>((param < 0 ? 0 : param) * 10 + (c - '0'), 1000000);
        } else if (c == ';' || c == ':') {
          params.push_back(param);
          subs.push_back(next_sub);
          next_sub = c == ':';
          param = -1;
        } else if (c >= 0x3c && c <= 0x3f) {
          marker = static_cast<char>(c);
        } else if (c >= 0x20 && c <= 0x2f) {
          intermediate = static_cast<char>(c);
        } else if (c >= 0x40 && c <= 0x7e) {
          params.push_back(param);
          subs.push_back(next_sub);
          parse = Parse::Ground;
          return csi(static_cast<char>(c));
        } else if (c == 0x1b) {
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
        return step(c);
    }
    return false;
  }

  bool csi(char final) {
    pen_set = marker == 0 && intermediate == 0 && final == 'm';
    if (pen_set) return true;
    if (marker == '?' && intermediate == 0 && (final == 'h' || final == 'l')) {
      const bool on = final == 'h';
      bool switches = false;
      for (long p : params) {
        if (p == 47 || p == 1047 || p == 1049) switches = true;
        for (std::size_t i = 0; i < kTrackedModes.size(); ++i)
          if (kTrackedModes[i] == p) modes[i] = on;
      }
      switching_on = on;
      return switches;
    }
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

  void feed_through(std::string_view bytes) {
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
    ascii_boundary = !bytes.empty() && parse == Parse::Ground;
  }


  Cell pen() const {
    Cell pen;
    VTermValue v{};
    if (vterm_state_get_penattr(state, VTERM_ATTR_BOLD, &v)) pen.bold = v.boolean != 0;
    if (vterm_state_get_penattr(state, VTERM_ATTR_ITALIC, &v)) pen.italic = v.boolean != 0;
    if (vterm_state_get_penattr(state, VTERM_ATTR_BLINK, &v)) pen.blink = v.boolean != 0;
    if (vterm_state_get_penattr(state, VTERM_ATTR_REVERSE, &v)) pen.reverse = v.boolean != 0;
    if (vterm_state_get_penattr(state, VTERM_ATTR_STRIKE, &v)) pen.strike = v.boolean != 0;
    if (vterm_state_get_penattr(state, VTERM_ATTR_UNDERLINE, &v)) pen.underline = v.number;
    set_extras(pen, font_bits(state));
    if (vterm_state_get_penattr(state, VTERM_ATTR_FOREGROUND, &v)) pen.fg = colour_of(v.color, VTERM_COLOR_IS_DEFAULT_FG(&v.color));
    if (vterm_state_get_penattr(state, VTERM_ATTR_BACKGROUND, &v)) pen.bg = colour_of(v.color, VTERM_COLOR_IS_DEFAULT_BG(&v.color));
    return pen;
  }

  // Plain text at the foot of the screen may skip libvterm, which moves the whole screen for
  // every row that scrolls: text, colours and line ends only, on the last row with nothing
  // after the cursor, in a state where nothing else changes what they do.
  bool plain_text_may_start(int& col) const {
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

  // Bytes of the character at `at` when the screen may place it itself, with the columns it
  // takes (0: a mark joining the character before it); else 0, and libvterm decides.
  static std::size_t fast_character(std::string_view bytes, std::size_t at, int& columns) {
    const auto b = static_cast<unsigned char>(bytes[at]);
    if (b >= 0x20 && b < 0x7f) {
      columns = 1;
      return 1;
    }
    const auto continuation = [&](std::size_t k) {
      return k < bytes.size() && (static_cast<unsigned char>(bytes[k]) & 0xC0) == 0x80;
    };
    const auto low = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(bytes[k]) & 0x3F); };
    char32_t cp = 0;
    std::size_t size = 0;
    if (b >= 0xC2 && b <= 0xDF && continuation(at + 1)) {
      cp = (static_cast<char32_t>(b & 0x1F) << 6) | low(at + 1);
      size = 2;
    } else if (b >= 0xE0 && b <= 0xEF && continuation(at + 1) && continuation(at + 2)) {
      cp = (static_cast<char32_t>(b & 0x0F) << 12) | (low(at + 1) << 6) | low(at + 2);
      // An overlong form is not this character to libvterm.
      if (cp < 0x800) return 0;
      size = 3;
    } else if (b >= 0xF0 && b <= 0xF4 && continuation(at + 1) && continuation(at + 2) && continuation(at + 3)) {
      cp = (static_cast<char32_t>(b & 0x07) << 18) | (low(at + 1) << 12) | (low(at + 2) << 6) | low(at + 3);
      if (cp < 0x10000 || cp > 0x10FFFF) return 0;
      size = 4;
    } else {
      return 0;
    }
    if (draws_one_column(cp)) {
      columns = 1;
      return size;
    }
    columns = libvterm_columns(cp);
    return columns == 0 || columns == 2 ? size : 0;
  }


  struct PlainRun {
    std::size_t taken = 0;          // bytes
    std::size_t whole_rows = 0;     // rows ended (by a line end or a wrap) within them
    std::vector<std::string> rows;  // those from `keep_from` on, then the unfinished last one
    std::string pen;                // the pen after them, as SGR
    int col = 0;                    // the cursor's column after them
  };

  // Scans the longest run of plain text at the start of `bytes`, continuing a last row whose
  // first `col` cells hold `head`; keeps the text of rows from `keep_from` on. Each row's text
  // redraws it: a row scrolled in or erased takes the pen's attributes, so its text erases too.
  PlainRun scan_plain(std::string_view bytes, int col, const std::string& head, std::size_t keep_from) const {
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

  // Takes the plain text at the start of `bytes` (see above) without libvterm moving the
  // screen for each row; the bytes taken, 0 when too few rows to be worth it.
  std::size_t feed_plain_text(std::string_view bytes, int col) {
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

  static int on_damage(VTermRect rect, void* user) {
    auto* self = static_cast<Impl*>(user);
    // A row erased to its end loses what a narrowing cut off it too.
    if (rect.end_col >= self->cols && !self->resizing) {
      for (int r = std::max(rect.start_row, 0); r < rect.end_row && r < static_cast<int>(self->tails.size()); ++r) {
        auto& tail = self->tails[static_cast<std::size_t>(r)];
        if (tail.cells.empty() || rect.start_col > tail.from) continue;
        bool blank = true;
        for (int c = rect.start_col; c < self->cols && blank; ++c) {
          VTermScreenCell cell{};
          vterm_screen_get_cell(self->screen, VTermPos{r, c}, &cell);
          blank = shows_nothing(cell_of(cell));
        }
        if (blank) tail = Tail{};
      }
    }
    // One character's cells: a glyph written there.
    self->wrote_last_col = rect.end_col >= self->cols && rect.end_row - rect.start_row == 1 && rect.end_col - rect.start_col <= 2;
    self->damaged_row = rect.start_row;
    return 1;
  }
  // Called once at the end of a run of text, after its glyphs' damage.
  static int on_movecursor(VTermPos pos, VTermPos, int, void* user) {
    auto* self = static_cast<Impl*>(user);
    if (pos.row != self->damaged_row || pos.col != self->cols - 1) self->wrote_last_col = false;
    return 1;
  }
  static int on_settermprop(VTermProp prop, VTermValue* val, void* user) {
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
  // Rows scrolled: what was cut off them moves with them.
  static int on_moverect(VTermRect dest, VTermRect src, void* user) {
    auto* self = static_cast<Impl*>(user);
    self->pushed_in_scroll = 0;
    self->wrote_last_col = false;
    self->damaged_row = -1;
    const int n = src.end_row - src.start_row;
    const auto fits = [&](const VTermRect& r) { return r.start_row >= 0 && r.start_row + n <= static_cast<int>(self->tails.size()); };
    if (self->resizing || dest.start_col != 0 || dest.end_col < self->cols || !fits(src) || !fits(dest)) return 0;
    std::vector<Tail> moved(static_cast<std::size_t>(std::max(n, 0)));
    for (int i = 0; i < n; ++i) moved[static_cast<std::size_t>(i)] = std::exchange(self->tails[static_cast<std::size_t>(src.start_row + i)], Tail{});
    for (int i = 0; i < n; ++i) self->tails[static_cast<std::size_t>(dest.start_row + i)] = std::move(moved[static_cast<std::size_t>(i)]);
    // libvterm damages the rows moved into, as it would without this callback.
    return 0;
  }
  static int on_pushline(int cols, const VTermScreenCell* cells, void* user) {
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

};

namespace {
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
  vterm_screen_set_damage_merge(impl_->screen, VTERM_DAMAGE_CELL);
  vterm_screen_enable_altscreen(impl_->screen, 1);
  vterm_screen_reset(impl_->screen, 1);
  impl_->reset_modes();
  impl_->tails.assign(static_cast<std::size_t>(rows), Impl::Tail{});
}

Screen::~Screen() { vterm_free(impl_->vt); }

void Screen::feed(std::string_view input) {
  // A character cut by the read waits for its end.
  std::string joined;
  std::string_view bytes = input;
  if (!impl_->unfinished.empty()) {
    joined = std::exchange(impl_->unfinished, {});
    joined.append(input);
    bytes = joined;
  }
  const std::size_t held = unfinished_character(bytes);
  impl_->unfinished.assign(bytes.substr(bytes.size() - held));
  bytes.remove_suffix(held);
  std::size_t at = 0;
  while (at < bytes.size()) {
    int col = 0;
    if (impl_->plain_text_may_start(col)) {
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
  if (rows == impl_->rows && cols == impl_->cols) return;
  impl_->resize_to(rows, cols);
}

int Screen::rows() const { return impl_->rows; }
int Screen::cols() const { return impl_->cols; }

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
    for (int r = 0; r < s.rows; ++r) {
      if (r > 0) out += "\r\n";
      out += serialize_row(s.full_row(r));
    }
  }
  out += "\x1b[0m";
  if (s.region_top > 0) out += "\x1b[" + std::to_string(s.region_top) + ";" + std::to_string(s.region_bottom) + "r";
  if (s.reverse_screen) out += "\x1b[?5h";
  for (std::size_t i = 0; i < kTrackedModes.size(); ++i) {
    const int m = kTrackedModes[i];
    if (m != 7 && s.modes[i] != mode_default(m)) out += "\x1b[?" + std::to_string(m) + (s.modes[i] ? "h" : "l");
  }
  VTermPos pos{};
  vterm_state_get_cursorpos(s.state, &pos);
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
    if (col > 0 && row[static_cast<std::size_t>(col)].width == 0) --col;
    out += cup(pos.row - origin_shift, col);
    out += serialize_row(Line(row.begin() + col, row.end()));
  } else {
    out += cup(pos.row - origin_shift, pos.col);
  }
  if (!s.mode(7)) out += "\x1b[?7l";
  const Cell pen = s.pen();
  if (!same_pen(pen, Cell{})) out += sgr(pen);
  if (s.keypad) out += "\x1b=";
  if (s.graphics_charset) out += "\x1b(0";
  if (!s.cursor_visible) out += "\x1b[?25l";
  if (s.cursor_style_set && !(s.cursor_shape == VTERM_PROP_CURSORSHAPE_BLOCK && s.cursor_blink)) {
    int style = s.cursor_shape == VTERM_PROP_CURSORSHAPE_UNDERLINE ? 3 : s.cursor_shape == VTERM_PROP_CURSORSHAPE_BAR_LEFT ? 5 : 1;
    out += "\x1b[" + std::to_string(s.cursor_blink ? style : style + 1) + " q";
  }
  if (!s.title.empty()) {
    std::string title;
    for (char c : s.title)
      if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) title += c;
    out += "\x1b]2;" + title + "\x07";
  }
  return out;
}

std::size_t Screen::scrollback_size() const { return impl_->scrollback.size(); }

Line Screen::scrollback_line(std::size_t i) const {
  return Impl::read_history(impl_->scrollback.at(i));
}

Line Screen::screen_row(int row) const { return impl_->full_row(row); }

Screen::Cursor Screen::cursor() const {
  VTermPos pos{};
  vterm_state_get_cursorpos(impl_->state, &pos);
  return Cursor{pos.row, pos.col, impl_->cursor_visible};
}

bool Screen::alternate() const { return impl_->alternate; }
std::string Screen::title() const { return impl_->title; }

}  // namespace bv::terminal

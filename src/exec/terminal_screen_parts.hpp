#pragma once
// What the terminal screen files of this folder share: the screen's own state, and the pen,
// width and serialising pieces it is drawn and read with. Not for other folders: their way in
// is exec/terminal_screen.hpp.
#include <vterm.h>

#include <array>
#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "exec/terminal_pen.hpp"
#include "exec/terminal_screen.hpp"

namespace bv::terminal {

namespace detail {

// ---- Writing into libvterm, and the pen.

// Writes bytes into libvterm in pieces it can take, whole characters only.
void write_in_pieces(VTerm* vt, const char* bytes, std::size_t size);
// The dim, invisible and overlined bits the pen's font carries now.
int font_bits(VTermState* state);
// The bits after an SGR's parameters (`subs`: the parameter is a colon part of the one before).
int apply_extras(int bits, const std::vector<long>& params, const std::vector<bool>& subs);
// After libvterm took an SGR: its font set to the bits.
void carry_extras(VTerm* vt, VTermState* state, int bits);

// The pen of a cell: everything but its text.
bool same_pen(const Cell& a, const Cell& b);
// A full SGR: reset, then every attribute the pen has.
std::string sgr(const Cell& pen);
// A blank cell with the default pen.
bool shows_nothing(const Cell& c);
// The pen libvterm writes with now.
Cell pen_of(VTermState* state);

// Whether a run of SGR sequences has left the pen at the default, for the attributes whose
// meaning is plain; any other parameter leaves it unknown (taken as coloured) until a reset.
// A build log turns attributes off one by one ("\x1b[4m…\x1b[24m") as often as it resets.
class PenTracker {
public:
  explicit PenTracker(bool plain) : unknown_(!plain) {}

  void apply(std::string_view params);

  bool is_default() const { return !unknown_ && on_ == 0; }

private:
  static constexpr unsigned bit(long sgr) { return 1u << sgr; }
  static constexpr unsigned kFont = 1u << 10, kFg = 1u << 11, kBg = 1u << 12;
  unsigned on_ = 0;
  bool unknown_;
};

// ---- Widths.

// How many bytes at the end of `bytes` start a character that has not fully arrived.
std::size_t unfinished_character(std::string_view bytes);
// Bytes of the character at `at` when the screen may place it itself, with the columns it
// takes (0: a mark joining the character before it); else 0, and libvterm decides.
std::size_t fast_character(std::string_view bytes, std::size_t at, int& columns);

// ---- Serialising.

// One row as text and SGR sequences, from a pen reset to the default and back to it.
std::string serialize_row(const Line& line);

// DEC private modes a program switches that change what later output or input means.
inline constexpr std::array<int, 12> kTrackedModes{1, 6, 7, 9, 1000, 1002, 1003, 1004, 1005, 1006, 1015, 2004};

inline bool mode_default(int mode) { return mode == 7; }

}  // namespace detail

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
  std::array<bool, detail::kTrackedModes.size()> modes{};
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

  void reset_modes();
  bool mode(int m) const;

  Line raw_row(int row) const;
  // What libvterm shows of a row, trimmed.
  Line row_cells(int row) const { return trimmed(raw_row(row)); }
  // A row as libvterm shows it, and what a narrowing cut off it.
  static Line with_tail(Line line, const Tail& tail);
  // The whole row, trimmed.
  Line full_row(int row) const;
  Cell pen() const { return detail::pen_of(state); }

  void push_history(std::string row, int width);
  // A row of the history read back into cells.
  static Line read_history(const HistoryRow& row);

  void capture_primary();
  // Fits a screen's whole rows to `new_rows`: fewer, the blank rows under the cursor go first,
  // then the oldest at the top (into the history, for the primary screen), so the newest rows
  // stay; more, with the cursor on the last row, rows come back from the history, as the page's
  // widget brings them back (else blank rows are added below).
  void fit_rows(std::vector<Line>& lines, VTermPos& cursor, int new_rows, bool primary);
  // Draws whole rows into libvterm at its current size, each cut at the width with the rest
  // kept as its tail; the cursor, pen and character set are as they were.
  void redraw(const std::vector<Line>& lines, VTermPos cursor);
  void resize_to(int new_rows, int new_cols);
  // Back from the alternate screen: libvterm's primary screen has the size it had when it was
  // left, so it is drawn again from the whole rows kept.
  void restore_primary();

  // Steps the byte parser; true when this byte ends a switch of screens (to the alternate one
  // when switching_on) or sets the pen (pen_set).
  bool step(unsigned char c);
  bool csi(char final);
  void feed_through(std::string_view bytes);

  // Plain text at the foot of the screen may skip libvterm, which moves the whole screen for
  // every row that scrolls: text, colours and line ends only, on the last row with nothing
  // after the cursor, in a state where nothing else changes what they do.
  bool plain_text_may_start(int& col) const;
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
  PlainRun scan_plain(std::string_view bytes, int col, const std::string& head, std::size_t keep_from) const;
  // Takes the plain text at the start of `bytes` (see above) without libvterm moving the
  // screen for each row; the bytes taken, 0 when too few rows to be worth it.
  std::size_t feed_plain_text(std::string_view bytes, int col);

  // libvterm's screen callbacks; `user` is the Impl.
  static int on_damage(VTermRect rect, void* user);
  // Called once at the end of a run of text, after its glyphs' damage.
  static int on_movecursor(VTermPos pos, VTermPos, int, void* user);
  static int on_settermprop(VTermProp prop, VTermValue* val, void* user);
  // Rows scrolled: what was cut off them moves with them.
  static int on_moverect(VTermRect dest, VTermRect src, void* user);
  static int on_pushline(int cols, const VTermScreenCell* cells, void* user);
};

}  // namespace bv::terminal

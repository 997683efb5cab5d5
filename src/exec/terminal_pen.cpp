/*
 * Turns libvterm's cells and pen into the program's own Cell and Cells back into SGR sequences.
 * Text goes in through write_carrying, which stops at the final byte of each SGR sequence, lets
 * libvterm apply it and then stores dim, conceal and overline as bits in the pen's font number.
 * cell_of and pen_of read those bits back, so the three attributes stay with the written
 * characters inside libvterm's own storage. PenTracker follows SGR parameters without libvterm,
 * just to tell whether the pen is still the default.
 */
#include "exec/terminal_pen.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "core/utf8.hpp"
#include "exec/terminal_screen_parts.hpp"

namespace bv::terminal {
using namespace detail;

namespace {

// What libvterm puts in chars[0] of the cell to the right of a double-width character, in place of
// a code point.
constexpr std::uint32_t kWideRightHalf = 0xFFFFFFFFu;

// The default flag is tested first because libvterm keeps an index or RGB value beside it, which
// would otherwise pass for a chosen colour.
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

// With base 30 and bright_base 90, index 3 gives ";33", 12 gives ";94" and 200 gives ";38;5;200".
// The default adds nothing, since sgr starts with a reset.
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

// Overwrites all three flags: bits 5 sets dim and overline and clears conceal.
void set_extras(Cell& cell, int bits) {
  cell.dim = (bits & kDim) != 0;
  cell.conceal = (bits & kConceal) != 0;
  cell.overline = (bits & kOverline) != 0;
}

}  // namespace

namespace detail {

// libvterm decodes a run of text into an array on the stack as long as the run: the bytes go
// in pieces of this size at most.
constexpr std::size_t kFeedPiece = 16 * 1024;

// Whole characters only: libvterm shows a character cut between two writes as U+FFFD.
void write_in_pieces(VTerm* vt, const char* bytes, std::size_t size) {
  std::size_t at = 0;
  while (at < size) {
    // The end then backs up over continuation bytes: a three-byte character starting at offset
    // 16383 goes whole into the next piece.
    std::size_t end = std::min(at + kFeedPiece, size);
    while (end < size && end > at && (static_cast<unsigned char>(bytes[end]) & 0xC0) == 0x80) --end;
    // Only continuation bytes back to the start: cut at full size anyway, or the loop would not
    // advance.
    if (end == at) end = std::min(at + kFeedPiece, size);
    vterm_input_write(vt, bytes + at, end - at);
    at = end;
  }
}

int font_bits(VTermState* state) {
  VTermValue v{};
  return vterm_state_get_penattr(state, VTERM_ATTR_FONT, &v) ? v.number : 0;
}

// Returns the bits after one SGR sequence, read left to right. In "2;38;5;8" the 2 sets dim, and
// 38 followed by 5 skips two parameters, so the 8 is a colour index and not conceal.
int apply_extras(int bits, const std::vector<long>& params, const std::vector<bool>& subs) {
  for (std::size_t i = 0; i < params.size(); ++i) {
    // A value after a colon belongs to the parameter before it: the 2 in "4:2" is an underline
    // style, not dim.
    if (i < subs.size() && subs[i]) continue;
    // A missing parameter is stored as -1 and counts as 0, so a bare "ESC[m" clears the bits.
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

// Called once libvterm has applied the sequence. Bits 0 to 7 become SGR 10 to 17, which also
// overrides a font the output picked itself, so that it is not read back as attributes.
void carry_extras(VTerm* vt, VTermState* state, int bits) {
  if (font_bits(state) == bits) return;
  const std::string font = "\x1b[" + std::to_string(10 + bits) + "m";
  vterm_input_write(vt, font.data(), font.size());
}

bool same_pen(const Cell& a, const Cell& b) {
  return a.bold == b.bold && a.italic == b.italic && a.blink == b.blink && a.reverse == b.reverse &&
         a.strike == b.strike && a.underline == b.underline && a.dim == b.dim && a.conceal == b.conceal &&
         a.overline == b.overline && a.fg == b.fg && a.bg == b.bg;
}

// The leading 0 makes the result independent of the pen before it: bold with colour index 1 gives
// "ESC[0;1;31m".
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

// A coloured or reversed space does show, and so does the empty right half of a wide character
// (width 0), which keeps trimming from splitting the pair.
bool shows_nothing(const Cell& c) { return c.text == " " && c.width == 1 && same_pen(c, Cell{}); }

Cell pen_of(VTermState* state) {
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

void PenTracker::apply(std::string_view params) {
  // Zero-filled with a count of one, so empty parameters read as a single 0, the reset.
  std::array<long, 16> args{};
  std::size_t count = 1;
  for (char c : params) {
    if (c != ';') {
      // Capped so that a long run of digits cannot overflow. The subtraction expects nothing but
      // digits between the semicolons.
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
    // A reset makes the pen known again, whatever came before.
    if (a == 0) {
      on_ = 0;
      unknown_ = false;
    } else if (a == 1 || a == 3 || a == 4 || a == 5 || a == 7 || a == 9 || a == 21) {
      // 21 is double underline and shares the bit of 4, so 24 turns off both.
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
      // Untracked parameters, such as dim (2) or a colour missing its values, leave the pen
      // unknown until a later 0.
      unknown_ = true;
      return;
    }
  }
}

}  // namespace detail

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
    // Not an SGR sequence: nothing is written yet, and its bytes go in with the next piece.
    if (j >= bytes.size() || bytes[j] != 'm') {
      i = j;
      continue;
    }
    params.push_back(param);
    subs.push_back(sub);
    // Everything but the 'm' goes in first. libvterm keeps the half-read sequence, so the font
    // read next is still the one before it takes effect.
    write_in_pieces(vt, bytes.data() + from, j - from);
    const int before = font_bits(state);
    write_in_pieces(vt, bytes.data() + j, 1);
    from = j + 1;
    carry_extras(vt, state, apply_extras(before, params, subs));
    i = from;
  }
  write_in_pieces(vt, bytes.data() + from, bytes.size() - from);
}

Cell cell_of(const VTermScreenCell& cell) {
  Cell out;
  if (cell.chars[0] == kWideRightHalf) {
    // Drawn by the character on its left: what libvterm keeps here shows nowhere.
    out.text.clear();
    out.width = 0;
    return out;
  }
  // A zero first character is a cell never written or erased: it keeps the " " and width 1 of a
  // new Cell, but takes the colours below.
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

// Blanks between visible cells stay. A row that shows nothing becomes empty, which fit_rows relies
// on to find rows it can drop.
Line trimmed(Line line) {
  while (!line.empty() && shows_nothing(line.back())) line.pop_back();
  return line;
}

}  // namespace bv::terminal

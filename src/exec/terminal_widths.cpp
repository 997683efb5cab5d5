/*
 * Tells how many columns a character takes, so that plain text can be placed without libvterm.
 * fast_character decodes one UTF-8 character and looks it up in two tables: first the one-column
 * characters, chosen by ICU properties, then the wide and joining ones, measured by running
 * libvterm itself. A character in neither table is handed back to libvterm. Each table is built at
 * its first lookup and kept, so that first call is slow and later ones are a plain index.
 * unfinished_character works on the end of a chunk, where a character may be cut in two.
 */
#include "exec/terminal_widths.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <unicode/uchar.h>

#include "core/utf8.hpp"
#include "exec/terminal_screen_parts.hpp"

namespace bv::terminal {

// False means only that one column is not certain: the character may be wide, a mark, or above
// U+FFFF, where this table ends.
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
      // Ambiguous width counts as one column; wide and fullwidth are refused.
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
  // One byte per code point, about 1.1 MB, kept until the program ends.
  static const std::vector<std::int8_t> table = [] {
    std::vector<std::int8_t> columns(0x110000, -1);
    // Eight columns leave room for the probe's letter and a wide character, three in all, without
    // reaching the last column.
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
      // ICU only picks the candidates worth probing; the column count comes from what libvterm
      // does with them.
      if (!wide && !mark) continue;
      // Each probe starts on an erased row, and the letter gives a mark something to join.
      probe = "\x1b[H\x1b[Ka";
      utf8::append(probe, static_cast<char32_t>(c));
      vterm_input_write(vt, probe.data(), probe.size());
      VTermPos pos{};
      vterm_state_get_cursorpos(state, &pos);
      VTermScreenCell first{}, second{};
      vterm_screen_get_cell(screen, VTermPos{0, 0}, &first);
      vterm_screen_get_cell(screen, VTermPos{0, 1}, &second);
      const auto cp32 = static_cast<std::uint32_t>(c);
      // A joined mark leaves the cursor at column 1 and sits second in the letter's cell. A wide
      // character fills columns 1 and 2 and leaves the cursor at 3. Any other outcome keeps -1,
      // even if ICU calls the character wide.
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

namespace detail {

std::size_t unfinished_character(std::string_view bytes) {
  const std::size_t n = bytes.size();
  // Three bytes back are enough, as a cut character lacks at least one of its four at most. For 61
  // E2 82 the scan passes 82 and finds E2, which needs 3 bytes but has 2, so 2 is returned; once
  // AC follows, the result is 0.
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    const auto b = static_cast<unsigned char>(bytes[n - back]);
    if ((b & 0xC0) == 0x80) continue;
    // A byte from F8 up starts no character, so it counts as complete and is not held back.
    const std::size_t length = b >= 0xF8 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    return length > back ? back : 0;
  }
  return 0;
}

// `at` must lie within `bytes`. `columns` has a meaning only when the result is not 0.
std::size_t fast_character(std::string_view bytes, std::size_t at, int& columns) {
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
  // C0 and C1 could only start overlong forms, so they fall through to 0.
  if (b >= 0xC2 && b <= 0xDF && continuation(at + 1)) {
    cp = (static_cast<char32_t>(b & 0x1F) << 6) | low(at + 1);
    size = 2;
  } else if (b >= 0xE0 && b <= 0xEF && continuation(at + 1) && continuation(at + 2)) {
    // For E2 82 AC this gives 0x2000 + 0x80 + 0x2C = 0x20AC.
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
  // Encoded surrogates pass the decoding above but are in neither table, so they get -1 here and
  // return 0.
  columns = libvterm_columns(cp);
  return columns == 0 || columns == 2 ? size : 0;
}

}  // namespace detail

}  // namespace bv::terminal

/*
 * Feeds terminal output to a Screen and checks the rows, cursor, attributes and modes it holds,
 * largely by using libvterm as the reference. In the comparing tests the Screen and one
 * VtermReplay get the same program bytes, while a second VtermReplay gets only what
 * Screen::serialize() wrote, as a page that attaches later would. Rows are compared in one order
 * throughout: history from the oldest, then the visible rows from the top. Sizes are given as
 * rows, columns and then the history limit. The tests share no state, so they can run in any
 * order.
 */
#include "exec/terminal_screen.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>

#include "core/utf8.hpp"
#include "support/vterm_replay.hpp"

namespace {

using bv::terminal::Screen;
using bv::test::VtermReplay;

std::string numbered_lines(int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) out += "line " + std::to_string(i) + "\r\n";
  return out;
}

// The screen kept, written out and read by a fresh libvterm, is the same screen: cells,
// attributes, scrollback, cursor, title, alternate screen; and what the program prints next
// lands the same on both (pen, wrap, charset, scroll region, autowrap carried over).
TEST(TerminalScreen, SerializedScreenReadsBackTheSameIntoAFreshTerminal) {
  // `before` is what the screen has seen when it is serialized; `after` is fed only to the two
  // replays, to bring out state that cells do not show.
  struct Case {
    const char* name;
    std::string before, after;
  };
  // Exactly the 20 columns of the screens below. After the last x the cursor waits at the row's
  // end with the wrap still pending, and only the next character moves to a new row, so the
  // serialized form has to carry that pending wrap.
  const std::string full_row(20, 'x');
  // Several cases prove something only through `after`. With the scroll region set to rows 2 to 4
  // and the cursor on row 4, the four lines a to d scroll inside the region alone: "top" stays on
  // row 1, c and d end on rows 2 and 3, and row 4 is blank. If the region were lost, they would
  // run on down the screen instead.
  const Case cases[] = {
      {"scrolled past the scrollback's limit", numbered_lines(1, 40), "next\r\n"},
      {"sixteen, 256 and true colours with attributes",
       "\x1b[31mred\x1b[0m \x1b[92mbright\x1b[0m \x1b[38;5;202m202\x1b[48;5;17mon17\x1b[0m\r\n"
       "\x1b[38;2;1;2;3;48;2;250;251;252mrgb\x1b[0m \x1b[1;3;4;5;7;9mall\x1b[0m \x1b[21mdbl\x1b[0m\r\n"
       "\x1b[44m   \x1b[0m blank on blue\r\n" +
           numbered_lines(1, 8),
       "tail\r\n"},
      {"wide and combining characters", "\xe4\xb8\xad\xe6\x96\x87 e\xcc\x81 \xf0\x9f\x99\x82!\r\n", "\xe4\xb8\xad"},
      {"a row filled to its last column, then more", full_row + "\r\n" + full_row, "Z and on"},
      {"the pen set when the screen was taken", "\x1b[1;35mstill ", "magenta\x1b[0m plain"},
      {"cursor moved, hidden, and a title", "ab\r\ncd\x1b[2;5H\x1b[?25l\x1b]2;my title\x07", "EF"},
      {"alternate screen over the primary one",
       numbered_lines(1, 9) + "prompt$ \x1b[?1049h\x1b[H\x1b[2Jfull screen\x1b[3;4Hmid",
       "\x1b[?1049lafter"},
      {"scroll region in use", "top\r\n\x1b[2;4r\x1b[4;1H", "a\r\nb\r\nc\r\nd\r\n"},
      {"autowrap off", "\x1b[?7l", full_row + "overflow"},
      {"line drawing characters", "\x1b(0lqk\r\n", "mqj\x1b(B ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Screen kept(6, 20, 10);
    kept.feed(c.before);
    VtermReplay fresh(6, 20, 10);
    // This replay never sees the original bytes, so whatever matches below must have been carried
    // by the serialized text.
    fresh.feed(kept.serialize());
    VtermReplay whole(6, 20, 10);
    whole.feed(c.before);
    // -1 means no difference; otherwise the result is the index of the first row that differs,
    // which may lie past the end of the shorter list.
    EXPECT_EQ(bv::test::first_difference(fresh.lines(), whole.lines()), -1);
    EXPECT_EQ(fresh.cursor(), whole.cursor());
    EXPECT_EQ(fresh.alternate(), whole.alternate());
    EXPECT_EQ(fresh.title(), whole.title());
    // The kept screen reads the same as libvterm alone.
    EXPECT_EQ(kept.cursor(), whole.cursor());
    // Put together in the order VtermReplay::lines() uses, history first and then the visible
    // rows, or the row by row comparison would not line up.
    std::vector<bv::terminal::Line> kept_lines;
    for (std::size_t i = 0; i < kept.scrollback_size(); ++i) kept_lines.push_back(kept.scrollback_line(i));
    for (int r = 0; r < kept.rows(); ++r) kept_lines.push_back(kept.screen_row(r));
    EXPECT_EQ(bv::test::first_difference(kept_lines, whole.lines()), -1);

    // Equal cells do not prove equal state. In the pen case "magenta" is printed without a colour
    // of its own, so it comes out bold magenta on `fresh` only if the pen was serialized as well.
    fresh.feed(c.after);
    whole.feed(c.after);
    auto a = fresh.lines(), b = whole.lines();
    long diff = bv::test::first_difference(a, b);
    // The rows' text is printed only when the index exists in both lists; with one list longer
    // than the other there may be no pair of rows to show.
    EXPECT_EQ(diff, -1) << (diff >= 0 && static_cast<std::size_t>(diff) < std::min(a.size(), b.size())
                                ? bv::test::text_of(a[static_cast<std::size_t>(diff)]) + " | " +
                                      bv::test::text_of(b[static_cast<std::size_t>(diff)])
                                : std::string("line counts differ"));
    EXPECT_EQ(fresh.cursor(), whole.cursor());
    EXPECT_EQ(fresh.alternate(), whole.alternate());
  }
}

// Floods of every shape, read in pieces of every size, leave the kept screen and its
// scrollback exactly as libvterm alone has them, and the serialized screen reads back the same.
// Every character the screen places itself, libvterm alone draws in one column of its own:
// fed to a fresh terminal, and after a letter (so it joins nothing).
TEST(TerminalScreen, CharactersPlacedWithoutLibvtermTakeOneColumnInLibvterm) {
  // Counts the characters really tried, so that a draws_one_column() that refused nearly all of
  // them could not pass with an empty list of failures.
  std::size_t accepted = 0;
  std::vector<std::string> wrong;
  // Runs over all code points up to U+10FFFF. Refused ones are skipped: the promise is one way,
  // that an accepted character takes one column, not that every such character is accepted.
  for (char32_t cp = 0; cp < 0x110000; ++cp) {
    if (!bv::terminal::draws_one_column(cp)) continue;
    ++accepted;
    std::string ch;
    bv::utf8::append(ch, cp);
    // Alone, a character shows its own width; after "a" it also shows whether libvterm would join
    // it to the letter's cell, as it does with a combining mark.
    for (const std::string& before : {std::string(), std::string("a")}) {
      // A new terminal for each try keeps the cursor and cells of the previous character out of
      // the result. UTF-8 has to be switched on before the write, or the bytes would not be
      // decoded as one character.
      VTerm* vt = vterm_new(4, 10);
      vterm_set_utf8(vt, 1);
      VTermScreen* screen = vterm_obtain_screen(vt);
      vterm_screen_reset(screen, 1);
      const std::string bytes = before + ch;
      vterm_input_write(vt, bytes.data(), bytes.size());
      VTermPos pos{};
      vterm_state_get_cursorpos(vterm_obtain_state(vt), &pos);
      VTermScreenCell cell{};
      // `before` is empty or one ASCII letter, so its size in bytes is also the column where the
      // character must land: 0 or 1.
      const int col = static_cast<int>(before.size());
      vterm_screen_get_cell(screen, VTermPos{0, col}, &cell);
      vterm_free(vt);
      // The cell was copied out, so it can be read after vterm_free. All of it must hold: same
      // row, cursor one column further, width 1, and the code point alone in its cell with no
      // second one joined to it.
      if (pos.row != 0 || pos.col != col + 1 || cell.width != 1 || cell.chars[0] != cp || cell.chars[1] != 0) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "U+%04X", static_cast<unsigned>(cp));
        wrong.emplace_back(hex);
        // One failure is enough to list a character; without leaving the loop it could be listed
        // twice.
        break;
      }
    }
  }
  std::string listed;
  // The message names at most 100 characters, while the count before it is the full number.
  for (std::size_t i = 0; i < wrong.size() && i < 100; ++i) listed += wrong[i] + " ";
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " characters: " << listed;
  // Not only ASCII: marks, Greek, Cyrillic and symbols build logs print.
  for (char32_t cp : {U'\u2713', U'\u2717', U'\u03b1', U'\u0416', U'\u00e9', U'\u2022', U'\u2502'})
    EXPECT_TRUE(bv::terminal::draws_one_column(cp)) << static_cast<unsigned>(cp);
  EXPECT_GT(accepted, 10000u);
}

// One replay that reads the whole flood at once is the reference for four screens that read it in
// pieces of different sizes. The floods are far longer than the 108 rows held, so rows constantly
// leave the screen for the history and the oldest are dropped.
TEST(TerminalScreen, FloodsInAnyPiecesLeaveTheScreenLibvtermShows) {
  const auto repeat = [](int n, const std::function<std::string(int)>& line) {
    std::string out;
    for (int i = 0; i < n; ++i) out += line(i);
    return out;
  };
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The screen is 40 columns wide, and the line lengths are chosen around that. Lengths of i % 90
  // give empty lines, lines of exactly 40 and 80 columns, where the wrap stays pending until the
  // line ending, and longer ones that wrap twice.
  const Case cases[] = {
      {"numbers", repeat(3000, [](int i) { return std::to_string(i) + "\r\n"; })},
      {"lines wider than the screen, and exactly as wide",
       repeat(700, [](int i) { return std::string(static_cast<std::size_t>(i % 90), static_cast<char>('a' + i % 26)) + "\r\n"; })},
      {"compiler colours with erases",
       repeat(1500, [](int i) {
         // The literal is split before "caf" because a \x escape takes every hex digit that
         // follows: "\x98c" would be read as one escape. Keep such splits when editing these
         // strings.
         return "\x1b[01m\x1b[Ksrc/f" + std::to_string(i) + ".cpp:3:1:\x1b[m\x1b[K \x1b[01;31m\x1b[Kerror: \x1b[m\x1b[Kbad \xe2\x80\x98" "caf\xc3\xa9" "\xe2\x80\x99 " +
                std::string(static_cast<std::size_t>(i % 50), '~') + (i % 7 ? "" : " \xe2\x94\x9c\xe2\x94\x80 \xe2\x86\x92 \xcc\x81") + "\r\n";
       })},
      {"background colours and reverse",
       repeat(800, [](int i) {
         // Every third line leaves its background on, so the line ending and the reversed row
         // after it are handled with a coloured pen.
         return "\x1b[4" + std::to_string(i % 8) + "mbg " + std::to_string(i) + (i % 3 ? "\x1b[0m" : "") + "\r\n\x1b[7mrev\x1b[27m " +
                std::string(static_cast<std::size_t>(i % 70), '#') + "\r\n";
       })},
      {"an erase with a colour left on the row", repeat(600, [](int i) { return "\x1b[31mred\x1b[K" + std::to_string(i) + "\x1b[m\r\n"; })},
      {"256 and true colours over many rows",
       repeat(900, [](int i) {
         // Every fourth line leaves bold and its colour set, so the pen must survive from one row
         // to the next.
         return "\x1b[38;5;" + std::to_string(i % 256) + "m" + std::to_string(i) + " \x1b[38;2;" + std::to_string(i % 256) +
                ";9;9mrgb\x1b[1m bold " + std::string(static_cast<std::size_t>(i % 45), '*') + (i % 4 ? "\x1b[m" : "") + "\r\n";
       })},
      {"one long line", std::string(5000, 'x') + "\r\nend"},
      {"check marks, Greek, Cyrillic and symbols",
       repeat(900, [](int i) {
         return std::string(i % 3 ? "\xe2\x9c\x93 " : "\xe2\x9c\x97 ") + "test_" + std::to_string(i) + " \xce\xb1\xce\xb2\xce\xb3 " +
                "\xd0\x96\xd1\x83\xd0\xba " + std::string(static_cast<std::size_t>(i % 30), '.') +
                (i % 11 ? "" : " \xe2\x80\xa2 \xe2\x82\xac \xc2\xb1 \xe2\x96\x88") + "\r\n";
       })},
      {"text, tabs, wide characters and progress bars",
       repeat(600, [](int i) {
         // The tab puts b at column 8, counted from 0. On every fifth line "100%" then overwrites
         // columns 0 to 3, and the text from column 8 on must stay.
         return "a\tb\xe4\xb8\xad" + std::to_string(i) + (i % 5 == 0 ? "\r 50%\r100%" : "") + "\r\n";
       })},
      {"progress lines redrawn in place",
       repeat(500, [](int i) {
         std::string line = "[" + std::to_string(i % 100) + "%] step " + std::to_string(i) + "\r\n";
         // p / 10 gives 0, 2, 5, 7 and 10 marks, padded with spaces to ten. The longest line,
         // "Downloading pkg-499 100% [##########]", takes 37 of 40 columns, so no redraw wraps and
         // each "\r" returns to the same row.
         for (int p = 0; p <= 100; p += 25)
           line += "\rDownloading pkg-" + std::to_string(i) + " " + std::to_string(p) + "% [" + std::string(static_cast<std::size_t>(p / 10), '#') +
                   std::string(static_cast<std::size_t>(10 - p / 10), ' ') + "]";
         return line + "\r\n";
       })},
      {"rewrites shorter than the row, longer, erased, coloured, wrapped and at the row's end",
       // Runs of one kind, long enough for the screen's own path.
       repeat(700, [](int i) {
         // The form changes every 30 lines. In case 0 "short" covers only the first five columns
         // and leaves "shortg line of text". In case 4 the 55 letters wrap, so "\r" goes back to
         // the start of the second row and "yy" lands there, not on the first. The default case
         // ends as "bold5".
         switch (i / 30 % 7) {
           case 0: return std::string("a long line of text\rshort\r\n");
           case 1: return std::string("a long line\rab\x1b[K\r\n");
           case 2: return "\x1b[44mblue\r\n\rxy " + std::to_string(i) + "\r\nabc\x1b[m\rxyz\r\n";
           case 3: return std::string(40, '=') + "\rabc\r\n";
           case 4: return std::string(55, 'w') + "\ryy\r\n";
           case 5: return "\x1b[31mred\x1b[K " + std::to_string(i) + "\r\x1b[32mgreen " + std::to_string(i * 7) + "\x1b[m\r\n";
           default: return std::string("12345\r678\r9\r\x1b[1mbold\x1b[m\r\n");
         }
       })},
      {"attributes turned off one by one, then lines redrawn and erased",
       repeat(900, [](int i) {
         static const char* const kOnOff[] = {
             "\x1b[1;33mwarning:\x1b[0m in \x1b[4mpart.cpp\x1b[24m",  // back to the default
             "\x1b[1mbold\x1b[22m \x1b[7mrev\x1b[27m \x1b[9ms\x1b[29m \x1b[3mi\x1b[23m \x1b[5mb\x1b[25m",
             "\x1b[38;5;9m256\x1b[39m \x1b[48;2;1;2;3mrgb\x1b[49m \x1b[94mbright\x1b[39m",
             "\x1b[4;41mstill red\x1b[24m",  // the background stays
             "\x1b[31;1mstill bold\x1b[39m",
             "\x1b[2mfaint\x1b[22m \x1b[8mhidden\x1b[28m \x1b[21mdouble\x1b[24m \x1b[12mfont\x1b[10m",
             "\x1b[38;5mshort\x1b[39m \x1b[;1mreset then bold",
         };
         // The forms come in runs of 40 lines. The last entry's empty first parameter counts as 0,
         // so it resets the pen before turning bold on.
         std::string line = std::string(kOnOff[i / 40 % 7]) + " " + std::to_string(i) + "\r\n";
         // These redraws happen on the row below the printed line. When i divides by both 3 and 5,
         // as 15 does, "ab" overwrites the start of the progress text and the erase removes the
         // rest, leaving just "ab".
         if (i % 3 == 0) line += "\rDownloading " + std::to_string(i) + "  0%\rDownloading " + std::to_string(i) + " 50%";
         if (i % 5 == 0) line += "\rab\x1b[K";
         return line + "\r\n";
       })},
      {"Chinese lines of every length, wide characters at the row's edge",
       repeat(700, [](int i) {
         // The leading x on odd lines shifts the wide characters by one column. From an even start
         // 20 of them fill the 40 columns exactly; after an x only 19 fit, one column is left
         // over, and the twentieth has to go to the next row whole.
         std::string line = i % 2 ? "x" : "";
         for (int k = 0; k < i % 47; ++k) line += "\xe4\xb8\xad";
         return line + std::to_string(i) + "\r\n";
       })},
      {"emoji, newer emoji libvterm draws narrow, and flags",
       repeat(700, [](int i) {
         std::string line = "\xf0\x9f\x9a\x80 build " + std::to_string(i) + " ";
         for (int k = 0; k < i % 23; ++k) line += k % 3 ? "\xf0\x9f\x98\x80" : "\xf0\x9f\xa5\xb2";
         return line + (i % 5 ? "" : "\xf0\x9f\x87\xa9\xf0\x9f\x87\xaa \xe2\x9c\x85") + "\r\n";
       })},
      // Shorter than a row: a mark that comes in a write of its own after the row's last column
      // is left out by libvterm itself.
      {"combining marks, many on one letter, and on wide characters",
       repeat(700, [](int i) {
         // At its longest the line has 29 accented letters, the a, a two-column character, a space
         // and two Devanagari consonants: 35 columns, short of the row's end.
         std::string line;
         for (int k = 0; k < i % 30; ++k) line += "e\xcc\x81";
         line += "a";
         for (int k = 0; k < i % 9; ++k) line += "\xcc\x88";
         line += "\xe4\xb8\xad\xcc\x81 \xe0\xa4\x95\xe0\xa5\x8d\xe0\xa4\xb7";
         return line + "\r\n";
       })},
      {"a full screen program in between",
       repeat(300, [](int i) { return std::to_string(i) + "\r\n"; }) + "\x1b[?1049h\x1b[2J\x1b[Hvim\x1b[?1049l" +
           repeat(300, [](int i) { return "after " + std::to_string(i) + "\r\n"; })},
  };
  // Pieces of 2 bytes cut every three-byte character and nearly every escape sequence, and 7 cuts
  // them at shifting places. The large sizes hand over long runs at once.
  const std::size_t pieces[] = {2, 7, 4096, 65536};
  for (const auto& c : cases) {
    // Fed once for each case, since the piece size must make no difference to the result.
    VtermReplay alone(8, 40, 100);
    alone.feed(c.bytes);
    for (std::size_t piece : pieces) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      Screen kept(8, 40, 100);
      for (std::size_t at = 0; at < c.bytes.size(); at += piece) kept.feed(std::string_view(c.bytes).substr(at, piece));
      std::vector<bv::terminal::Line> lines;
      for (std::size_t i = 0; i < kept.scrollback_size(); ++i) lines.push_back(kept.scrollback_line(i));
      for (int r = 0; r < kept.rows(); ++r) lines.push_back(kept.screen_row(r));
      auto expected = alone.lines();
      long diff = bv::test::first_difference(lines, expected);
      // Stops the whole test at the first difference; the checks that follow would only repeat the
      // same mismatch.
      ASSERT_EQ(diff, -1) << (diff >= 0 && static_cast<std::size_t>(diff) < std::min(lines.size(), expected.size())
                                  ? bv::test::text_of(lines[static_cast<std::size_t>(diff)]) + " | " +
                                        bv::test::text_of(expected[static_cast<std::size_t>(diff)])
                                  : "kept " + std::to_string(lines.size()) + " lines, libvterm " + std::to_string(expected.size()));
      EXPECT_EQ(kept.cursor(), alone.cursor());
      VtermReplay fresh(8, 40, 100);
      fresh.feed(kept.serialize());
      EXPECT_EQ(bv::test::first_difference(fresh.lines(), expected), -1);
      EXPECT_EQ(fresh.cursor(), alone.cursor());
      // What comes next lands the same.
      fresh.feed("\x1b[32mnext\r\n" + std::string(45, '+'));
      // Reads the flood and the new text without a serialization in between. The 45 plus signs
      // need more than one row of 40 columns, so wrapping and the green pen are both tested after
      // the restore.
      VtermReplay both(8, 40, 100);
      both.feed(c.bytes + "\x1b[32mnext\r\n" + std::string(45, '+'));
      EXPECT_EQ(bv::test::first_difference(fresh.lines(), both.lines()), -1);
    }
  }
}

// Modes that change what keys and the mouse send are carried over; a reset clears them.
TEST(TerminalScreen, SerializedScreenKeepsTheInputModesProgramsSet) {
  struct Case {
    const char* fed;
    std::vector<std::string> present, absent;
  };
  // "\x1b" "c" is a full reset, written as two literals because c is a hex digit and would become
  // part of the escape. Modes 1002 and 1006 are set by one sequence but are looked for as separate
  // ones.
  const Case cases[] = {
      {"\x1b[?1h\x1b[?2004h\x1b[?1002;1006h\x1b=", {"\x1b[?1h", "\x1b[?2004h", "\x1b[?1002h", "\x1b[?1006h", "\x1b="}, {}},
      {"\x1b[?1h\x1b[?2004h\x1b[?1000h\x1b[?1000l\x1b" "c", {}, {"\x1b[?1h", "\x1b[?2004h", "\x1b[?1000h", "\x1b="}},
      // Split across reads as a pty delivers it.
      {"\x1b[?20", {}, {"\x1b[?2004h"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fed);
    Screen s(6, 20);
    s.feed(c.fed);
    const std::string out = s.serialize();
    // The message leaves out the leading escape character, so that a failure does not change the
    // terminal it is printed on.
    for (const auto& p : c.present) EXPECT_NE(out.find(p), std::string::npos) << p.substr(1);
    for (const auto& a : c.absent) EXPECT_EQ(out.find(a), std::string::npos) << a.substr(1);
  }
  // The first half alone must set nothing, as the last case above checks; here the second half
  // arrives in another feed() and completes it, so the unfinished sequence has to be kept between
  // calls.
  Screen split(6, 20);
  split.feed("\x1b[?20");
  split.feed("04h");
  EXPECT_NE(split.serialize().find("\x1b[?2004h"), std::string::npos);
}

// Every row the screen holds, history first, as text.
std::vector<std::string> texts(const Screen& s) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < s.scrollback_size(); ++i) out.push_back(bv::test::text_of(s.scrollback_line(i)));
  for (int r = 0; r < s.rows(); ++r) out.push_back(bv::test::text_of(s.screen_row(r)));
  return out;
}

// Rows printed wide stay whole through any narrowing and widening, then a flood (through the
// screen's own path or libvterm's), in the history, on the screen, and in what is sent.
TEST(TerminalScreen, ResizesNeverCutARow) {
  std::string wide;
  std::vector<std::string> printed;
  for (int i = 0; i < 12; ++i) {
    // Pads to 149 columns, which fits on one row of 160 but not on a row of 92, 77 or 50. The
    // letters start at a different place for each i, so a row pieced together from its neighbours
    // would not match.
    std::string line = "row" + std::to_string(i) + ":";
    while (line.size() < 149) line += static_cast<char>('a' + (line.size() + i) % 26);
    printed.push_back(line);
    wide += line + "\r\n";
  }
  std::string plain_flood, wide_flood;
  // With the twelve printed rows, 2500 lines stay well below the history limit of 5000. A printed
  // row missing after the flood was therefore lost by the screen, not dropped for age.
  for (int i = 0; i < 2500; ++i) plain_flood += std::to_string(i) + "\r\n";
  for (int i = 0; i < 300; ++i) wide_flood += "\xe4\xb8\xad" + std::to_string(i) + "\r\n";
  struct Case {
    const char* name;
    std::vector<int> widths;
    const std::string* flood;
  };
  const Case cases[] = {
      {"narrowed and widened, then a flood", {77, 160}, &plain_flood},
      {"narrowed twice and widened, then a flood of wide characters", {92, 77, 160}, &wide_flood},
      {"a flood while narrow", {77}, &plain_flood},
      {"a flood of wide characters while narrow", {50}, &wide_flood},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Screen s(30, 160, 5000);
    s.feed(wide);
    // The widths are applied one after another to the same screen, so cells cut off at 77 could
    // not come back at 160.
    for (int w : c.widths) s.resize(30, w);
    // Whole on the screen before the flood, and in what a page is sent.
    const auto before = texts(s);
    // A row must be found with all 149 characters even while the screen is only 77 or 50 columns
    // wide: the cells past the edge are still held, and the row is not split in two.
    for (const auto& line : printed) EXPECT_NE(std::find(before.begin(), before.end(), line), before.end()) << line;
    // As wide as the original screen, whatever the width of `s` now is, so that the full rows fit
    // without wrapping.
    VtermReplay page(30, 160, 5000);
    page.feed(s.serialize());
    const auto shown = page.lines();
    for (const auto& line : printed)
      EXPECT_TRUE(std::any_of(shown.begin(), shown.end(), [&](const auto& l) { return bv::test::text_of(l) == line; })) << line;
    s.feed(*c.flood);
    const auto after = texts(s);
    for (const auto& line : printed) EXPECT_NE(std::find(after.begin(), after.end(), line), after.end()) << line;
  }
}

// A screen made shorter keeps its newest rows, also under a full-screen program; the oldest go
// into the history, which then ends with the last row printed.
TEST(TerminalScreen, AShorterScreenKeepsTheNewestRows) {
  std::string p;
  for (int i = 1; i <= 30; ++i) p += (i < 10 ? "P0" : "P") + std::to_string(i) + "\r\n";
  std::string flood;
  // Each frame moves the cursor to fixed places and prints no line feed, so it never scrolls. Row
  // 9 is the last one once the screen has been made shorter.
  for (int i = 0; i < 200; ++i) flood += "\x1b[H" + std::to_string(i) + " full screen\x1b[9;1Hstatus " + std::to_string(i);
  struct Case {
    const char* name;
    std::string program, leave;
  };
  const Case cases[] = {
      {"a full-screen program", "\x1b[?1049h\x1b[H\x1b[2J", "\x1b[?1049l"},
      {"no program", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Screen s(14, 80, 5000);
    // That is 31 rows, P01 to P30 and the prompt: 17 go to the history, and P18 to P30 with the
    // prompt stay on the 14 visible rows. At 9 rows, P18 to P22 must join the history, although
    // under the full-screen program the primary screen is not the one showing.
    s.feed(p + "$ " + c.program);
    s.resize(9, 80);
    s.feed(c.program.empty() ? "" : flood);
    s.feed(c.leave + "after");
    auto all = texts(s);
    while (!all.empty() && all.back().empty()) all.pop_back();
    ASSERT_GE(all.size(), 31u);
    EXPECT_EQ(all.back(), "$ after");
    // "$ after" is the last element, so P30 is at size - 2 and P01 at size - 31. With exactly 31
    // rows the unsigned subtraction wraps, and adding i brings it back to 0.
    for (int i = 1; i <= 30; ++i) EXPECT_EQ(all[all.size() - 32 + static_cast<std::size_t>(i)], (i < 10 ? "P0" : "P") + std::to_string(i));
    EXPECT_EQ(s.cursor().row, 8);
    // Taller again, the rows come back from the history.
    s.resize(14, 80);
    // Five rows return, so P18 is at the top again, P30 is on row 12 and the prompt on row 13,
    // counted from 0.
    EXPECT_EQ(bv::test::text_of(s.screen_row(12)), "P30");
    EXPECT_EQ(s.cursor().row, 13);
  }
}

// Dim, invisible and overlined text, which libvterm does not keep, keeps its attributes on
// the screen, through a flood into the history, and in what is sent; a font a program picks
// (which nothing draws) changes none of them.
TEST(TerminalScreen, DimInvisibleAndOverlinedTextSurviveAFlood) {
  // Numbers inside a colour are not attributes: in "38:5:8" the 8 is a palette index, so "not"
  // must not become invisible, and the 2 in "38;5;2" picks a colour. "col" follows a font change
  // without a reset, so it is still dim and invisible.
  const std::string marked =
      "\x1b[2mdim\x1b[22m \x1b[8msecret\x1b[28m \x1b[53mover\x1b[55m \x1b[1;2;8mall\x1b[12m\x1b[38;5;2mcol\x1b[0m "
      "\x1b[38:5:8mnot\x1b[m\r\n";
  std::string plain_flood, wide_flood;
  for (int i = 0; i < 100; ++i) plain_flood += std::to_string(i) + "\r\n";
  for (int i = 0; i < 100; ++i) wide_flood += "\xe4\xb8\xad" + std::to_string(i) + "\r\n";
  for (const std::string* flood : {&plain_flood, &wide_flood}) {
    Screen s(6, 40, 500);
    s.feed(marked);
    // Columns of the row: dim 0, secret 4, over 11, all 16, col 19, not 23. Column 3 is the space
    // after "dim" and shows that the attribute ended there. A failed ASSERT leaves only this
    // lambda, and the test goes on.
    const auto check = [](const bv::terminal::Line& line) {
      ASSERT_GE(line.size(), 23u);
      EXPECT_EQ(bv::test::text_of(line), "dim secret over allcol not");
      EXPECT_TRUE(line[0].dim && !line[0].conceal && !line[0].overline);
      EXPECT_TRUE(!line[3].dim && !line[3].conceal);
      EXPECT_TRUE(line[4].conceal && !line[4].dim);
      EXPECT_TRUE(line[11].overline && !line[11].conceal);
      EXPECT_TRUE(line[16].bold && line[16].dim && line[16].conceal);
      EXPECT_TRUE(line[19].dim && line[19].conceal && line[19].fg.kind == bv::terminal::Colour::Kind::Indexed);
      EXPECT_TRUE(!line[23].dim && !line[23].conceal && !line[23].overline);
    };
    check(s.screen_row(0));
    s.feed(*flood);
    ASSERT_GT(s.scrollback_size(), 0u);
    // The history holds 500 rows and the flood has 100, so the marked row, the first one printed,
    // is still the oldest.
    check(s.scrollback_line(0));
    const std::string sent = s.serialize();
    // Each run starts with 0, which clears what the run before it set, so "secret" is sent as
    // invisible without also being dim.
    EXPECT_NE(sent.find("\x1b[0;2mdim"), std::string::npos);
    EXPECT_NE(sent.find("\x1b[0;8msecret"), std::string::npos);
    EXPECT_NE(sent.find("\x1b[0;53mover"), std::string::npos);
    VtermReplay page(6, 40, 500);
    page.feed(sent);
    check(page.lines()[0]);
  }
}

}  // namespace

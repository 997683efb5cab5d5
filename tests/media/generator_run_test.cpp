// Finding and running the generator and reading its output, against the stand-in
// generator in tests/tools.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "media/image_gen.hpp"
#include "support/test_support.hpp"

namespace bv::image_gen {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

fs::path install_fake(const fs::path& dir, const std::string& name, unsigned mode = 0755) {
  fs::create_directories(dir);
  auto target = dir / name;
  fs::copy_file(BV_FAKE_IMAGE_TOOLS, target, fs::copy_options::overwrite_existing);
  ::chmod(target.c_str(), mode);
  return target;
}

TEST(GeneratorSearch, DirectoriesInOrderWithAndWithoutHome) {
  // The home directories and the two fixed ones come ahead of PATH. The double colon yields an
  // empty entry, which is kept in its place, as is the relative one.
  EXPECT_EQ(search_dirs("/home/u", "/usr/bin::relative:/bin"),
            (std::vector<fs::path>{"/home/u/.local/bin", "/home/u/.cargo/bin", "/opt/homebrew/bin", "/usr/local/bin",
                                   "/usr/bin", "", "relative", "/bin"}));
  // A null home drops its two directories and a null PATH adds nothing, leaving just the fixed
  // pair.
  EXPECT_EQ(search_dirs(nullptr, nullptr), (std::vector<fs::path>{"/opt/homebrew/bin", "/usr/local/bin"}));
  EXPECT_EQ(search_dirs(nullptr, "/usr/bin").front(), "/opt/homebrew/bin");
}

TEST(GeneratorSearch, FindsTheFirstExecutableRegularFile) {
  test::TempDir tmp;
  const fs::path a = tmp / "a", b = tmp / "b", c = tmp / "c", d = tmp / "d";
  install_fake(a, std::string(kGeneratorCommand), 0644);  // not executable
  fs::create_directories(b / std::string(kGeneratorCommand));  // a folder
  // The link's target has another name and lies outside the searched directories, so it can be
  // found only through the link in c.
  auto real = install_fake(tmp / "real", "target", 0700);
  fs::create_directories(c);
  fs::create_symlink(real, c / std::string(kGeneratorCommand));  // a link to an executable
  // Mode 0001 gives the owner no execute right, yet the file counts: one execute bit of any kind
  // is enough.
  install_fake(d, std::string(kGeneratorCommand), 0001);  // executable by others only
  // Both c and d qualify and the earlier one wins. The result is the path of the link itself, not
  // of the file it points to.
  EXPECT_EQ(find_in({tmp / "missing", a, b, c, d}, kGeneratorCommand), c / std::string(kGeneratorCommand));
  EXPECT_EQ(find_in({a, b, d}, kGeneratorCommand), d / std::string(kGeneratorCommand));
  EXPECT_EQ(find_in({a, b}, kGeneratorCommand), std::nullopt);
}

TEST(GeneratorSearch, ChildPathIsEmptyWhenADirectoryHoldsAColon) {
  // A colon separates PATH entries and cannot be escaped, so one such directory makes the whole
  // value empty instead of being left out or split in two.
  EXPECT_EQ(child_path_env({"/a", "/b c", "/d"}), "/a:/b c:/d");
  EXPECT_EQ(child_path_env({"/a", "/b:c"}), "");
  EXPECT_EQ(child_path_env({}), "");
}

TEST(GeneratorArguments, ExactListWithAndWithoutLowMemory) {
  // The prompt, with its quotes and semicolon, stays one element exactly as typed. The seed is the
  // largest 64-bit unsigned value, which would come out as -1 if it passed through a signed type.
  const std::vector<std::string> base = {"--model",  std::string(kModelRepo),
                                         "--prompt", "a fox; rm -rf / \"quoted\"",
                                         "--width",  "1280",
                                         "--height", "720",
                                         "--steps",  "9",
                                         "--seed",   "18446744073709551615",
                                         "--output", "/data/generated/image-1.png"};
  EXPECT_EQ(generation_args("a fox; rm -rf / \"quoted\"", Aspect::Landscape, 18446744073709551615ull,
                            "/data/generated/image-1.png", false),
            base);
  auto low = base;
  low.emplace_back("--low-ram");
  EXPECT_EQ(generation_args("a fox; rm -rf / \"quoted\"", Aspect::Landscape, 18446744073709551615ull,
                            "/data/generated/image-1.png", true),
            low);
}

TEST(GeneratorOutput, CleaningRemovesEscapesTrimsRedactsAndCuts) {
  // Escapes must go before trimming: the two spaces in front of "Loading" reach the edge of the
  // line only once the colour code before them is gone.
  EXPECT_EQ(clean_line("\x1b[1;32m  Loading\x1b[0m model \x1b[?25l "), "Loading model");
  EXPECT_EQ(clean_line("\x1b[0m   \x1b[2K"), "");
  EXPECT_EQ(clean_line(std::string(300, 'x')), std::string(200, 'x'));
  const std::string secret = "token: hf_abcdefghijklmnopqrstuvwxyz0123456789";
  // Only the absence of the token is checked, so the wording that replaces it is free to change.
  EXPECT_EQ(clean_line(secret).find("hf_abcdefghijklmnopqrstuvwxyz0123456789"), std::string::npos);
  // 200 characters, not bytes.
  std::string wide;
  // Each of these characters takes two bytes in UTF-8, so the 500 bytes are cut to 400. A cut at
  // 200 bytes would leave only 100 characters.
  for (int i = 0; i < 250; ++i) wide += "é";
  std::string cut;
  for (int i = 0; i < 200; ++i) cut += "é";
  EXPECT_EQ(clean_line(wide), cut);
}

TEST(GeneratorOutput, ProgressCountersAndStages) {
  const std::string download = "Downloading the model (first run, ~5.9 GB)";
  // counter is what parse_progress must find in the line and stage what progress_for_line must
  // make of it. The expected step and total are derived from counter, so they are either both set
  // or both null.
  struct Case {
    const char* line;
    std::optional<Counter> counter;
    std::string stage;
  };
  // A counter is two numbers around a slash with a bracket after them, and the last one in the
  // line wins. A total of 1000 passes, while 0 and 2048 do not. 4294967296 is one more than 32
  // bits can hold. A line about fetching keeps its counter but shows the download stage instead of
  // "Generating". A line that fits neither pattern becomes its own stage.
  const std::vector<Case> cases = {
      {" 44%|####      | 4/9 [00:02<00:03, 1.5it/s]", Counter{4, 9}, "Generating"},
      {"1/2 [00:01] then 5/9 [00:02]", Counter{5, 9}, "Generating"},
      {"3/2048 [00:01]", std::nullopt, "3/2048 [00:01]"},
      {"0/0 [", std::nullopt, "0/0 ["},
      {"1000/1000[", Counter{1000, 1000}, "Generating"},
      {"12/9 [", Counter{12, 9}, "Generating"},  // the step is not held to the total
      {"4294967296/9 [", std::nullopt, "4294967296/9 ["},
      {"4/9 steps", std::nullopt, "4/9 steps"},
      {"Fetching 3 files: 100%|##| 3/3 [00:00<00:00]", Counter{3, 3}, download},
      {"DOWNLOAD started", std::nullopt, download},
      {"model.safetensors 10%", std::nullopt, download},
      {"Saved the image", std::nullopt, "Saved the image"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_progress(c.line), c.counter) << c.line;
    auto p = progress_for_line(c.line);
    EXPECT_EQ(p.stage, c.stage) << c.line;
    EXPECT_EQ(p.step, c.counter ? std::optional<std::uint32_t>(c.counter->step) : std::nullopt) << c.line;
    EXPECT_EQ(p.total, c.counter ? std::optional<std::uint32_t>(c.counter->total) : std::nullopt) << c.line;
  }
  // The key order is fixed, and a missing counter is written as null, not left out.
  EXPECT_EQ(progress_for_line("4/9 [").to_json().dump(), R"({"stage":"Generating","step":4,"total":9})");
  EXPECT_EQ(progress_for_line("x").to_json().dump(), R"({"stage":"x","step":null,"total":null})");
}

TEST(GeneratorOutput, SplitterCutsAtEitherLineEndAndBoundsLines) {
  OutputTail tail;
  std::vector<std::string> seen;
  LineSplitter s(tail, [&](const std::string& l) { seen.push_back(l); });
  // A redrawn bar arriving in pieces, a CR LF pair, empty lines, an escape-only line.
  s.feed("\r 1/9 [a]\r 2/9");
  // The unfinished " 2/9" from the first feed is held and joined to " [b]" here. The LF after the
  // CR ends one more line, an empty one, which is not passed on.
  s.feed(" [b]\r\n\n\n\x1b[0m \nlast");
  // "last" has no line end, so finish is what hands it over.
  s.finish();
  EXPECT_EQ(seen, (std::vector<std::string>{"1/9 [a]", "2/9 [b]", "last"}));

  seen.clear();
  // Both lines are longer than the 4,096 bytes the splitter holds. The excess is dropped up to the
  // next line end and does not start a new line, so exactly two lines arrive. The splitter also
  // works on after finish.
  s.feed(std::string(10000, 'y') + "\n" + std::string(5000, 'z') + "\r");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], std::string(200, 'y'));
  EXPECT_EQ(seen[1], std::string(200, 'z'));

  // Bytes past 4,096 are dropped before cleaning: the text after them never shows.
  seen.clear();
  // The spaces fill the limit exactly, so "hidden" is dropped and the rest trims to an empty line,
  // which is not reported.
  s.feed(std::string(4096, ' ') + "hidden\n");
  EXPECT_TRUE(seen.empty());
}

TEST(GeneratorOutput, TailKeepsTheLastTwelve) {
  OutputTail tail;
  // Of 20 lines, l9 to l20 remain. last returns the newest ones, oldest first, and a request for
  // more than is held gives the twelve there are.
  for (int i = 1; i <= 20; ++i) tail.push("l" + std::to_string(i));
  EXPECT_EQ(tail.last(6), (std::vector<std::string>{"l15", "l16", "l17", "l18", "l19", "l20"}));
  EXPECT_EQ(tail.last(100).size(), 12u);
  EXPECT_EQ(tail.last(100).front(), "l9");
}

TEST(GeneratorOutput, PumpReadsAPipeToItsEnd) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The writer must close its end, since that is what shows the reader the end of the pipe.
  // Without it pump_lines would keep waiting.
  std::thread writer([w = fds[1]] {
    std::string bars;
    for (int i = 1; i <= 9; ++i) bars += "\r" + std::to_string(i) + "/9 [";
    bars += "\ntail without a break";
    (void)!::write(w, bars.data(), bars.size());
    ::close(w);
  });
  OutputTail tail;
  std::vector<std::string> seen;
  pump_lines(fds[0], tail, [&](const std::string& l) { seen.push_back(l); });
  writer.join();
  ::close(fds[0]);
  // Nine bars and the unfinished tail. The CR in front of the first bar ends an empty line, which
  // does not count, so index 3 is the fourth bar.
  ASSERT_EQ(seen.size(), 10u);
  EXPECT_EQ(seen[3], "4/9 [");
  EXPECT_EQ(seen.back(), "tail without a break");
}

struct GeneratorRun : ::testing::Test {
  test::TempDir tmp;
  fs::path bin = tmp / "bin";
  fs::path program;
  std::vector<fs::path> dirs;
  std::vector<std::string> seen;
  LineHandler collect = [this](const std::string& l) { seen.push_back(l); };

  // dirs also becomes the child's PATH, so the order given here shows up in the environment test.
  void SetUp() override {
    program = install_fake(bin, std::string(kGeneratorCommand));
    dirs = {bin, "/usr/bin", "/bin"};
  }
  std::vector<std::string> args(const std::string& name) {
    return generation_args("a fox", Aspect::Square, 7, tmp / name, false);
  }
};

TEST_F(GeneratorRun, LinesArriveCleanedWithTheChildsEnvironment) {
  test::ScopedEnv argv_file("FAKE_GEN_ARGV", (tmp / "argv").string());
  test::ScopedEnv env_file("FAKE_GEN_ENV", (tmp / "env").string());
  // The parent holds the opposite value, so the "1" seen by the child shows that the runner
  // overrides what is inherited and does not merely fill a gap.
  test::ScopedEnv unbuffered("PYTHONUNBUFFERED", "0");
  run_streaming(program, args("out.png"), dirs, milliseconds(20000), nullptr, collect);
  EXPECT_EQ(test::read_lines(tmp / "argv"), args("out.png"));
  EXPECT_EQ(test::read_lines(tmp / "env"), (std::vector<std::string>{"PATH=" + bin.string() + ":/usr/bin:/bin",
                                                             "PYTHONUNBUFFERED=1", "HF_HUB_DISABLE_TELEMETRY=1"}));
  // Nine redraws of the bar plus the fetch, loading and saved lines make twelve.
  ASSERT_GE(seen.size(), 12u);
  // The two streams interleave as they arrive: only the order within each is fixed.
  EXPECT_NE(std::find(seen.begin(), seen.end(), "Loading the model"), seen.end());
  // Both streams: the fetch line and each redraw of the bar (stderr), as its own line.
  EXPECT_NE(std::find(seen.begin(), seen.end(), "Fetching 3 files: 100%|##########| 3/3 [00:00<00:00, 9.1it/s]"),
            seen.end());
  // Keeping only totals of 9 leaves out the 3/3 of the fetch line. The steps must then be complete
  // and in order, as they share one stream.
  std::vector<std::uint32_t> steps;
  for (const auto& l : seen)
    if (auto c = parse_progress(l); c && c->total == 9) steps.push_back(c->step);
  EXPECT_EQ(steps, (std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_NE(std::find(seen.begin(), seen.end(), "Saved the image"), seen.end());
  EXPECT_TRUE(fs::exists(tmp / "out.png"));
}

TEST_F(GeneratorRun, TheLongLineIsCut) {
  test::ScopedEnv mode("FAKE_GEN_MODE", "longline");
  run_streaming(program, args("out.png"), dirs, milliseconds(20000), nullptr, collect);
  // The 200-character cut holds for lines of a running program as well, not just for clean_line
  // called directly.
  EXPECT_NE(std::find(seen.begin(), seen.end(), std::string(200, 'x')), seen.end());
}

TEST_F(GeneratorRun, AFailureNamesTheLastSixLines) {
  test::ScopedEnv mode("FAKE_GEN_MODE", "fail");
  EXPECT_EQ(test::error_of([&] { run_streaming(program, args("out.png"), dirs, milliseconds(20000), nullptr, collect); }),
            "The image generator exited with an error:\ngenerator line 15\ngenerator line 16\ngenerator line 17\n"
            "generator line 18\ngenerator line 19\ngenerator line 20");
  // The handler still gets all 20 lines. Only the error sentence is limited to the last six.
  EXPECT_EQ(seen.size(), 20u);
}

TEST_F(GeneratorRun, AProgramThatCannotStart) {
  // A program that never started has no output to quote, so the sentence carries the system's
  // reason instead.
  EXPECT_EQ(test::error_of([&] { run_streaming(tmp / "nothing", {}, dirs, milliseconds(1000), nullptr, collect); }),
            "Could not start " + (tmp / "nothing").string() + ": No such file or directory");
}

// One way to end a hanging run. With cancel set, the timeout is far beyond the five seconds
// allowed below, so only the token can end the run in time. Otherwise the token stays untouched
// and the timeout has to do it.
struct Stop {
  const char* label;
  bool cancel;
  milliseconds timeout;
  const char* sentence;
};

TEST_F(GeneratorRun, CancelAndTimeOutEndTheWholeGroup) {
  const std::vector<Stop> stops = {{"cancel", true, milliseconds(60000), "Image generation canceled"},
                                   {"time-out", false, milliseconds(1000), "Image generation timed out"}};
  for (const auto& stop : stops) {
    test::ScopedEnv mode("FAKE_GEN_MODE", "hang");
    test::ScopedEnv pids("FAKE_GEN_PIDS", (tmp / "pids").string());
    // Left in place, the file from the round before would already hold two lines, and the
    // canceller would fire before the new generator is up.
    fs::remove(tmp / "pids");
    CancelToken token;
    std::thread canceller;
    // Two lines mean that the generator and its child have both started, so the cancel reaches a
    // complete group.
    if (stop.cancel)
      canceller = std::thread([&] {
        while (test::read_lines(tmp / "pids").size() < 2) std::this_thread::sleep_for(milliseconds(10));
        token.cancel();
      });
    std::string error;
    bool returned = test::returns_within(milliseconds(5000), [&] {
      error = test::error_of([&] { run_streaming(program, args("out.png"), dirs, stop.timeout, &token, collect); });
    });
    // Only the cancel round has a thread to join. It has to happen before the assertion, which may
    // leave the function while the thread is still joinable.
    if (canceller.joinable()) canceller.join();
    ASSERT_TRUE(returned) << stop.label;
    EXPECT_EQ(error, stop.sentence) << stop.label;
    auto found = test::read_lines(tmp / "pids");
    ASSERT_EQ(found.size(), 2u) << stop.label;
    // Both processes are checked, because ending just the generator would leave its child running.
    // The grace period allows for the time a process takes to disappear.
    EXPECT_TRUE(test::ended_within(std::stoi(found[0]), milliseconds(2000))) << stop.label << ": generator";
    EXPECT_TRUE(test::ended_within(std::stoi(found[1]), milliseconds(2000))) << stop.label << ": its child";
  }
}

}  // namespace
}  // namespace bv::image_gen

#pragma once
// The rendering stage of the smoke test: a Chromium-family browser started headless with a
// throw-away profile and driven over the DevTools protocol on two pipes (load the page, wait
// for its load event, collect console errors, take the rendered HTML and two screenshots).
// The browser leads its own process group; no run leaves it, or any of its helpers, running.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel.hpp"

namespace bv::web_verify {

// Where a browser is looked for after BRINDLECOT_CHROME, in this order.
inline const std::vector<std::filesystem::path>& browser_candidates() {
  static const std::vector<std::filesystem::path> paths = {
      "/usr/bin/google-chrome", "/usr/bin/chromium", "/usr/bin/chromium-browser", "/opt/pw-browsers/chromium"};
  return paths;
}

// BRINDLECOT_CHROME when it names an existing regular file (links followed), else the first
// candidate that exists (file or folder), else none. The path is absolute.
std::optional<std::filesystem::path> find_browser();

// A profile folder path in the system's temporary folder that nobody uses yet:
// "brindlecot-browser-" and a fresh random UUID. Not created here.
std::filesystem::path fresh_profile();

struct HeadlessLimits {
  // From the start of the conversation to its end.
  std::chrono::milliseconds conversation{12000};
  // For the browser to exit once the conversation is over.
  std::chrono::milliseconds exit{3000};
};

struct HeadlessResult {
  std::string html;                  // document.documentElement.outerHTML; empty when not text
  std::vector<std::string> console;  // errors, warnings and uncaught exceptions, each cut to 400 characters
  std::vector<std::string> screenshots;  // desktop, then mobile; empty without a screenshot folder
};

// The sentence of a run ended by the caller's cancel (or the current call's).
inline constexpr std::string_view kHeadlessStopped = "Headless browser stopped";

// Creates `profile` (mode 0700; it must not exist yet), starts `browser` on it and holds one
// conversation about `url` (sent as given). With `screenshot_dir` (created 0700 with its
// parents when missing) a 1280 px desktop and a 390 px mobile screenshot are written there
// as "smoke-{date}-{time}-{desktop|mobile}.png", created exclusively ("-2", "-3", … before
// ".png" when the name is taken); each holds the page's full width and at most the top
// 16,384 px of its height. Throws bv::Error with the run's sentence on any failure.
// Returns only once the browser's group has been reaped; the caller removes the profile.
HeadlessResult headless_run(const std::filesystem::path& browser, const std::filesystem::path& profile,
                            const std::string& url, const std::optional<std::filesystem::path>& screenshot_dir,
                            const HeadlessLimits& limits = {}, const CancelToken* cancel = nullptr);

}  // namespace bv::web_verify

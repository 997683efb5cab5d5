// Panel captures against an in-process host: files, names, data URLs, the fallback
// folder, and the agent's capture behind the site gate.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <regex>
#include <thread>

#include "core/hash.hpp"
#include "fakes/fake_channel.hpp"
#include "fakes/fake_panel_host.hpp"
#include "support/test_support.hpp"
#include "web/browser/browser.hpp"

namespace browser = bv::browser;
namespace fs = std::filesystem;
using bv::Json;
using bv::test::error_of;
using namespace std::chrono_literals;

namespace {

const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "not really an image";

// Captures go from the snapshot that host_ answers with, through a BrowserState, to a file under
// artifacts_ and, for the agent, to an event in sink_. States from make_state are attached to the
// same host_, so a panel opened through one is there for another.
class PanelCapture : public ::testing::Test {
protected:
  PanelCapture() { state_ = make_state(10s); }
  std::unique_ptr<browser::BrowserState> make_state(std::chrono::milliseconds snapshot_wait) {
    browser::BrowserDeps deps;
    deps.emit = [sink = sink_](std::string_view event, const Json& payload) { sink->emit(event, payload); };
    deps.data_dir = [data = data_] { return data; };
    deps.snapshot_wait = snapshot_wait;
    deps.approval_wait = 5s;
    auto s = std::make_unique<browser::BrowserState>(deps);
    s->attach(host_);
    return s;
  }
  // A folder that does not exist counts as empty, where the iterator would throw. Sorting is
  // needed because directory order is unspecified.
  std::vector<fs::path> files_in(const fs::path& dir) {
    std::vector<fs::path> out;
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::size_t events_named(const std::string& name) {
    std::size_t n = 0;
    for (const auto& [event, payload] : sink_->events()) n += event == name;
    return n;
  }

  bv::test::TempDir dir_;
  fs::path data_ = dir_.path() / "data";
  fs::path artifacts_ = data_ / "artifacts";
  std::shared_ptr<bv::test::RecordingEventSink> sink_ = std::make_shared<bv::test::RecordingEventSink>();
  std::shared_ptr<bv::test::FakePanelHost> host_ = std::make_shared<bv::test::FakePanelHost>();
  std::unique_ptr<browser::BrowserState> state_;
};

}  // namespace

TEST_F(PanelCapture, WritesOneNamedFileAndReturnsItsDataUrl) {
  host_->snapshot_answer = bv::panel_host::Snapshot{kPng, ""};
  state_->open(std::nullopt, std::nullopt);
  // The folder is passed as a function, so it is looked up only once there is an image to store.
  auto shot = state_->screenshot([&] { return state_->artifacts_dir(); });
  auto files = files_in(artifacts_);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(shot.path, files[0].string());
  EXPECT_TRUE(std::regex_match(files[0].filename().string(), std::regex(R"(browser-\d{8}-\d{6}-\d{3}\.png)")))
      << files[0];
  EXPECT_EQ(bv::test::read_file(files[0]), kPng);
  EXPECT_EQ(shot.data_url, "data:image/png;base64," + bv::hash::base64_encode(kPng));
  EXPECT_EQ(shot.to_json().begin().key(), "path");
  // The command's capture is not announced; only the agent's is.
  EXPECT_EQ(events_named("browser://screenshot"), 0u);
}

TEST_F(PanelCapture, ClosedPanelOrFailedSnapshotWritesNothing) {
  host_->snapshot_answer = bv::panel_host::Snapshot{kPng, ""};
  // Stays false to the end: each failure must come before the folder is asked for, or an
  // unsuccessful capture could leave an empty folder behind.
  bool asked_for_folder = false;
  auto folder = [&] {
    asked_for_folder = true;
    return artifacts_;
  };
  EXPECT_EQ(error_of([&] { state_->screenshot(folder); }), "The browser panel is not open");
  state_->open(std::nullopt, std::nullopt);
  state_->close();
  EXPECT_EQ(error_of([&] { state_->screenshot(folder); }), "The browser panel is not open");

  state_->open(std::nullopt, std::nullopt);
  host_->snapshot_answer = bv::panel_host::Snapshot{std::nullopt, "Snapshot failed: the view is gone"};
  EXPECT_EQ(error_of([&] { state_->screenshot(folder); }), "Snapshot failed: the view is gone");

  host_->snapshot_answer.reset();  // the view never answers
  // quick is not opened itself, but host_ already has the panel that state_ opened, so the call
  // gets as far as waiting 100 ms for the view.
  auto quick = make_state(100ms);
  EXPECT_EQ(error_of([&] { quick->screenshot(folder); }), "Screenshot timed out");
  bv::CancelToken stop;
  // Cancelled before the call, so the capture has to report the stop and not the time-out that
  // state_ would reach after 10 s.
  stop.cancel();
  EXPECT_EQ(error_of([&] { state_->screenshot(folder, &stop); }), "Screenshot was cancelled");

  EXPECT_FALSE(asked_for_folder);
  EXPECT_FALSE(fs::exists(artifacts_));
}

TEST_F(PanelCapture, CapturesInTheSameMillisecondKeepEveryFile) {
  host_->snapshot_answer = bv::panel_host::Snapshot{kPng, ""};
  state_->open(std::nullopt, std::nullopt);
  fs::create_directories(artifacts_);
  // Every name of the next two seconds is taken already, one of them by a link to a file
  // outside: the captures must take the next free suffix and leave all of those alone.
  const auto start = std::chrono::system_clock::now();
  const fs::path outside = dir_.path() / "outside.txt";
  std::ofstream(outside) << "keep";
  // Takes 2050 names, from 50 ms before start to just under two seconds after it. The captures
  // have to happen within that time, or they would find a plain name free and fail the suffix
  // check below.
  for (int ms = -50; ms < 2000; ++ms) {
    const fs::path taken = artifacts_ / browser::capture_file_name(start + std::chrono::milliseconds(ms), 1);
    // symlink_status looks at the link itself. Skipping a name that exists also keeps the writes
    // here from going through the link into outside.txt.
    if (fs::exists(fs::symlink_status(taken))) continue;
    if (ms == 0) fs::create_symlink(outside, taken);
    else std::ofstream(taken) << "earlier";
  }
  const std::size_t before = files_in(artifacts_).size();
  auto a = state_->screenshot([&] { return artifacts_; });
  auto b = state_->screenshot([&] { return artifacts_; });
  EXPECT_NE(a.path, b.path);
  EXPECT_EQ(files_in(artifacts_).size(), before + 2);
  for (const auto& p : {a.path, b.path}) {
    EXPECT_TRUE(std::regex_match(fs::path(p).filename().string(), std::regex(R"(browser-\d{8}-\d{6}-\d{3}-\d+\.png)")))
        << p;
    EXPECT_EQ(bv::test::read_file(p), kPng);
  }
  EXPECT_EQ(bv::test::read_file(outside), "keep");
  struct stat st {};
  ASSERT_EQ(::stat(a.path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(PanelCapture, FallbackFolderMustBePrivate) {
  bv::test::TempDir tmp;
  bv::test::ScopedEnv env("TMPDIR", tmp.path().string());
  browser::BrowserDeps deps;
  // A data folder that cannot be found is what sends artifacts_dir() to the temporary folder, here
  // moved by TMPDIR to one of the test's own.
  deps.data_dir = []() -> fs::path { throw bv::Error("No data directory"); };
  browser::BrowserState state(deps);
  const fs::path expected = tmp.path() / "brindlecot-artifacts";
  EXPECT_EQ(state.artifacts_dir(), expected);
  struct stat st {};
  ASSERT_EQ(::lstat(expected.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  const std::string refused = "The screenshot folder " + expected.string() + " is not a private folder";
  ::chmod(expected.c_str(), 0755);
  // A folder that others may read is refused, not repaired: its permissions are opened to 0755
  // first and the call has to fail.
  EXPECT_EQ(error_of([&] { state.artifacts_dir(); }), refused);
  fs::remove(expected);
  fs::create_directory(tmp.path() / "elsewhere");
  ::chmod((tmp.path() / "elsewhere").c_str(), 0700);
  // The target has mode 0700 and would pass on its own, so the refusal is due to the link.
  fs::create_directory_symlink(tmp.path() / "elsewhere", expected);
  EXPECT_EQ(error_of([&] { state.artifacts_dir(); }), refused);
}

TEST_F(PanelCapture, AgentCaptureOfALoopbackPageNeedsNoApproval) {
  host_->snapshot_answer = bv::panel_host::Snapshot{kPng, ""};
  EXPECT_EQ(error_of([&] { state_->agent_screenshot(); }), "The browser panel is not open; use browser_open first");
  state_->open(std::string("http://127.0.0.1:5173/"), std::nullopt);
  const std::string text = state_->agent_screenshot();
  auto files = files_in(artifacts_);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(text, "Screenshot saved to " + files[0].string() +
                      " and shown to the user. (You cannot see images; use browser_read for page content.)");
  EXPECT_EQ(events_named("browser://screenshot"), 1u);
  EXPECT_EQ(events_named("browser://site-approval"), 0u);
}

TEST_F(PanelCapture, AgentCaptureAsksForTheOriginThePageMovedTo) {
  host_->snapshot_answer = bv::panel_host::Snapshot{kPng, ""};
  state_->open(std::string("https://example.org/"), std::nullopt);
  // Runs on its own thread because the call blocks at the site gate, here twice, while this thread
  // gives the answers.
  auto f = std::async(std::launch::async, [&] { return error_of([&] { state_->agent_screenshot(); }); });
  // Polls for up to 400 rounds of 5 ms, about two seconds, well inside the approval wait of 5 s.
  // It matches the origin, so the answered first request cannot be taken for the second.
  auto wait_pending = [&](const std::string& origin) {
    for (int i = 0; i < 400; ++i) {
      auto p = state_->pending_approvals();
      if (!p.empty() && p[0].origin == origin) return p[0];
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "no request for " << origin;
    return browser::SiteApprovalRequest{};
  };
  auto first = wait_pending("https://example.org");
  EXPECT_EQ(first.action, "screenshot");
  EXPECT_EQ(first.detail, "");
  // While the user reads the request, the page goes somewhere else.
  host_->page_moves("https://other.example/");
  // This approval covers example.org only. The page's address is read again after the answer, and
  // the new origin has to be approved before anything is captured.
  state_->decide_site(first.id, browser::SiteDecision::ApprovedOnce);
  auto second = wait_pending("https://other.example");
  EXPECT_TRUE(files_in(artifacts_).empty());
  state_->decide_site(second.id, browser::SiteDecision::Denied);
  EXPECT_EQ(f.get(), "The user did not allow the agent to use https://other.example");
  EXPECT_TRUE(files_in(artifacts_).empty());
  EXPECT_EQ(events_named("browser://screenshot"), 0u);
}

TEST_F(PanelCapture, AgentCaptureKeepsNoImageOfAPageThatMovedWhileItWasTaken) {
  host_->snapshot_answer = bv::panel_host::Snapshot{kPng, ""};
  struct Case {
    std::string approved;  // loopback pages need no approval
    std::string moved_to;
    std::string error;     // empty: the image is kept
  };
  // Another site and another port are both another origin and lose the image; another path on the
  // same origin keeps it.
  for (const auto& c : std::vector<Case>{
           {"http://127.0.0.1:5173/", "https://mail.example/inbox",
            "The page went to https://mail.example while the screenshot was taken; nothing was saved"},
           {"http://127.0.0.1:5173/", "http://127.0.0.1:5174/",
            "The page went to http://127.0.0.1:5174 while the screenshot was taken; nothing was saved"},
           {"http://127.0.0.1:5173/", "http://127.0.0.1:5173/next", ""},
       }) {
    SCOPED_TRACE(c.moved_to);
    state_->open(c.approved, std::nullopt);
    // Puts the page back at the approved address, since the case before has moved it.
    host_->page_loads(c.approved);
    // Moves the page after the gate has let it through and before the image is kept. The hook
    // holds c by reference, so it has to be set anew in each round.
    host_->while_capturing = [&] { host_->page_moves(c.moved_to); };
    // Files and events pile up over the cases, so each round compares with its own starting
    // counts.
    const auto before = files_in(artifacts_).size();
    const auto shots = events_named("browser://screenshot");
    if (c.error.empty()) {
      EXPECT_NO_THROW(state_->agent_screenshot());
      EXPECT_EQ(files_in(artifacts_).size(), before + 1);
      EXPECT_EQ(events_named("browser://screenshot"), shots + 1);
    } else {
      EXPECT_EQ(error_of([&] { state_->agent_screenshot(); }), c.error);
      EXPECT_EQ(files_in(artifacts_).size(), before);
      EXPECT_EQ(events_named("browser://screenshot"), shots);
    }
  }
  EXPECT_EQ(events_named("browser://site-approval"), 0u);
}

// The browser panel in a real window: a second WebKitGTK view over the interface,
// driven from a worker thread as the commands drive it, against pages served on
// 127.0.0.1. Clicks are real pointer input through xdotool (run under Xvfb).
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <tuple>

#include "fakes/fake_channel.hpp"
#include "platform/gtk/panel_host.hpp"
#include "shell_harness.hpp"
#include "web/browser/browser.hpp"
// Last: the X11 headers define macros (Bool, Status) that the headers above use as names.
#include <gdk/gdkx.h>

namespace bv::shell::shell_fixture {
namespace {

using namespace std::chrono_literals;

// The web processes this test process started (the interface's and the panel's).
int web_processes() {
  // Walks /proc and counts the processes whose parent is this one and whose name starts with
  // "WebKitWebProc".
  int n = 0;
  const std::string self = std::to_string(::getpid());
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(e.path() / "stat");
    std::string line;
    // Entries that are not processes have no stat file, and a process can end during the walk;
    // both are skipped.
    if (!stat || !std::getline(stat, line)) continue;
    // pid (comm) state ppid ...
    const auto open = line.find('('), close = line.rfind(')');
    // A process name may itself hold spaces and brackets, so it runs from the first "(" to the
    // last ")". For "42 (WebKitWebProces) S 17" the text after ") " gives state "S" and parent
    // "17".
    if (open == std::string::npos || close == std::string::npos) continue;
    const std::string comm = line.substr(open + 1, close - open - 1);
    std::istringstream rest(line.substr(close + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    // The kernel keeps 15 characters of the name: "WebKitWebProces".
    if (ppid == self && comm.starts_with("WebKitWebProc")) ++n;
  }
  return n;
}

// One shell with the panel attached, a loopback site, and a driver thread.
class PanelRun {
public:
  // Wires up the run without starting it. Once run() has created the window, on_window attaches
  // the panel and starts the driver thread, which waits for the interface page, plays the scenario
  // and then asks the shell to quit.
  PanelRun() {
    h.options.data_dir = [this] { return tmp.path(); };
    // The interface page reports each click with its coordinates. It says "ready" last, when the
    // click listener is already in place, so a scenario cannot click too early.
    h.files["/test.js"] = R"(
      document.body.style.margin = '0';
      document.body.style.height = '100vh';
      document.addEventListener('click', (e) => window.__BVZ__.invoke('clicked', {x: e.clientX, y: e.clientY}));
      window.__BVZ__.invoke('ready', {});)";
    h.handler = [this](const std::string& name, const Json& args, const ipc::ChannelOpener&,
                       const ipc::ReplyFn& reply) {
      // The handler and the driver thread share page_ready and clicks, so both sides take mu.
      // Every command gets a successful reply.
      std::lock_guard<std::mutex> lock(mu);
      if (name == "ready") page_ready = true;
      if (name == "clicked") clicks.push_back(args);
      reply({true, nullptr, ""});
    };
    browser::BrowserDeps deps;
    // Events for the page go to the recording sink, where tests read what the page would have been
    // told.
    deps.emit = [this](std::string_view event, const Json& payload) { sink->emit(event, payload); };
    deps.data_dir = [this] { return tmp.path(); };
    state = std::make_shared<browser::BrowserState>(deps);
    // The panel can be attached only here, because its host needs the shell's overlay and view.
    h.options.on_window = [this] {
      state->attach(std::make_shared<platform::gtk::GtkPanelHost>(h.shell->overlay(), GTK_WIDGET(h.shell->view()),
                                                                  tmp.path()));
      // The X11 window id exists only once the widget has its window; xdotool needs it to place
      // the pointer relative to that window.
      xid = GDK_WINDOW_XID(gtk_widget_get_window(GTK_WIDGET(h.shell->window())));
      // The scenario blocks while it waits, so it needs its own thread; on the GTK thread it would
      // stall the loop that loads pages and handles clicks.
      driver = std::thread([this] {
        try {
          // Without this wait, clicks could reach an interface that does not listen yet.
          if (!wait_until([this] {
                std::lock_guard<std::mutex> lock(mu);
                return page_ready;
              }))
            throw std::runtime_error("the interface page never loaded");
          scenario();
        } catch (const std::exception& e) {
          // An exception leaving the thread would end the whole process, so its text is kept and
          // each test compares it with an empty string after run().
          failure = e.what();
        }
        // Reached after success and failure alike, so that the main loop ends as soon as the
        // scenario does.
        h.quit_soon();
      });
    };
    // The port is fixed before the thread starts. Tests add their routes after this and before
    // run(), while no page is asking for anything yet.
    port = server.bind_to_any_port("127.0.0.1");
    server_thread = std::thread([this] { server.listen_after_bind(); });
  }
  ~PanelRun() {
    // The listening call returns only after stop, so the join has to follow it.
    server.stop();
    if (server_thread.joinable()) server_thread.join();
  }

  void run() {
    // Blocks in the GTK loop until the driver thread asks it to quit. Joining that thread
    // afterwards means that tests can read the scenario's results once run() has returned. If the
    // window never came up, there is no thread to join.
    h.run();
    if (driver.joinable()) driver.join();
  }
  std::string site(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
  // The same server under another host name: another site to the panel.
  std::string other_site(const std::string& path) const {
    return "http://localhost:" + std::to_string(port) + path;
  }
  // Real pointer input at a point of the window's content area.
  void click_at(int x, int y) {
    const std::string command = "xdotool mousemove --window " + std::to_string(xid) + " " + std::to_string(x) + " " +
                                std::to_string(y) + " click 1";
    // A non-zero exit, for instance when xdotool is not installed, becomes the run's failure text
    // instead of a click that silently never happened.
    if (std::system(command.c_str()) != 0) throw std::runtime_error("xdotool failed: " + command);
  }
  std::vector<std::string> loaded_urls() const {
    // Lists the address in each state event, in the order the page was told, and so includes
    // addresses that were shown only briefly.
    std::vector<std::string> out;
    for (const auto& [name, payload] : sink->events())
      if (name == "browser://state") out.push_back(payload["url"]);
    return out;
  }
  bool title_is(const std::string& title) const { return state->status().title == title; }
  // The page titled `title` has finished loading.
  bool settled_on(const std::string& title) const {
    // A title can be set while the page still loads, so both conditions are needed. Returns false
    // when the wait runs out.
    return wait_until([&] { return title_is(title) && !state->status().loading; });
  }
  // Route handlers run on the server's threads while the scenario polls was_hit, so both take mu.
  // Do not call either while holding mu, which is not recursive.
  void hit(const std::string& path) {
    std::lock_guard<std::mutex> lock(mu);
    hits.insert(path);
  }
  bool was_hit(const std::string& path) {
    std::lock_guard<std::mutex> lock(mu);
    return hits.count(path) > 0;
  }

  // Set by each test before run(); the driver thread calls it once.
  std::function<void()> scenario;
  test::TempDir tmp;
  Harness h;
  httplib::Server server;
  int port = 0;
  std::shared_ptr<test::RecordingEventSink> sink = std::make_shared<test::RecordingEventSink>();
  std::shared_ptr<browser::BrowserState> state;
  unsigned long xid = 0;
  // Guards page_ready, clicks and hits, which are touched from more than one thread.
  std::mutex mu;
  bool page_ready = false;
  std::vector<Json> clicks;
  std::set<std::string> hits;
  // Empty after a good run; otherwise the text of the exception that ended the scenario.
  std::string failure;

private:
  std::thread driver;
  std::thread server_thread;
};

// Each link fills a 60-pixel row from the top of the page.
std::string link_rows(const std::vector<std::pair<std::string, std::string>>& links) {
  // Row n covers y from 60n to 60n + 60, so its middle is at 60n + 30. The address and the extra
  // attributes go in unescaped, so callers must pass text that is valid inside a tag.
  std::string html = "<!doctype html><html><head><title>Links</title></head><body style=\"margin:0\">";
  for (const auto& [href, extra] : links)
    html += "<a href=\"" + href + "\" " + extra +
            " style=\"display:block;height:60px;line-height:60px;background:#eee\">" + href + "</a>";
  return html + "</body></html>";
}

}  // namespace

// Visits pages that try to leave the web or open a window of their own, then checks what the
// server was asked for and which addresses the page was told.
TEST(BrowserPanelShell, PagesLoadAndOnlyWebPagesOpenInThePanel) {
  PanelRun r;
  // The process id in the name keeps a file left by some other run from being taken for this one's
  // download.
  const std::string download_name = "payload-" + std::to_string(::getpid()) + ".bin";
  r.server.Get("/home", [&](const httplib::Request&, httplib::Response& res) {
    r.hit("/home");
    res.set_content(link_rows({{"mailto:someone@example.org", ""},
                               {"file:///etc/hostname", ""},
                               {"bvz://localhost/index.html", ""},
                               {"/tab", "target=\"_blank\""}}),
                    "text/html");
  });
  r.server.Get("/tab", [&](const httplib::Request&, httplib::Response& res) {
    r.hit("/tab");
    res.set_content("<!doctype html><title>Tab</title><p>tab", "text/html");
  });
  r.server.Get("/popup", [&](const httplib::Request&, httplib::Response& res) {
    r.hit("/popup");
    // The script opens a window without any click, which must lead nowhere: /popped may not be
    // requested.
    res.set_content("<!doctype html><title>Popup</title><script>window.open('/popped')</script>", "text/html");
  });
  r.server.Get("/popped", [&](const httplib::Request&, httplib::Response& res) {
    r.hit("/popped");
    res.set_content("<!doctype html><title>Popped</title>", "text/html");
  });
  r.server.Get("/redirect", [&](const httplib::Request&, httplib::Response& res) {
    r.hit("/redirect");
    // The redirect starts at a web address and points to the program's own scheme, so a check of
    // the first address alone would let it through.
    res.status = 302;
    res.set_header("Location", "bvz://localhost/index.html");
  });
  r.server.Get("/download", [&](const httplib::Request&, httplib::Response& res) {
    r.hit("/download");
    res.set_header("Content-Disposition", "attachment; filename=\"" + download_name + "\"");
    res.set_content(std::string(4096, 'x'), "application/octet-stream");
  });
  r.server.Get("/probe", [&](const httplib::Request&, httplib::Response& res) {
    // The probe reports from inside the page which script objects it can see and what browser name
    // it sends.
    res.set_content(R"(<!doctype html><title>Probe</title><script>
      fetch('/seen?bridge=' + typeof window.__BVZ__ + '&webkit=' + typeof window.webkit +
            '&agent=' + encodeURIComponent(navigator.userAgent));
    </script>)",
                    "text/html");
  });
  Json seen;
  r.server.Get("/seen", [&](const httplib::Request& req, httplib::Response& res) {
    {
      // The lock ends with this block, because hit() takes the same mutex and would deadlock if it
      // were still held.
      std::lock_guard<std::mutex> lock(r.mu);
      seen = {{"bridge", req.get_param_value("bridge")},
              {"webkit", req.get_param_value("webkit")},
              {"agent", req.get_param_value("agent")}};
    }
    // Marked only after `seen` is filled, since this mark is what lets the scenario go on.
    r.hit("/seen");
    res.set_content("ok", "text/plain");
  });

  const browser::Bounds place{600, 100, 400, 400};
  std::uint64_t generation_after_first_load = 0;
  r.scenario = [&] {
    // open answers before the page has loaded: the panel already counts as open and visible.
    auto s = r.state->open(r.site("/home"), place);
    if (!s.open || !s.visible) throw std::runtime_error("not open");
    if (!wait_until([&] { return r.title_is("Links") && !r.state->status().loading; }))
      throw std::runtime_error("the first page never finished");
    // Read before the clicks below, which start further navigation.
    generation_after_first_load = r.state->generation();
    // mailto:, file: and bvz: links are cancelled; the new-tab link opens here.
    for (int row = 0; row < 4; ++row) r.click_at(600 + 40, 100 + 30 + 60 * row);
    // The rows' middles lie at window y 130, 190, 250 and 310. The first three clicks must leave
    // the list in place, or the fourth would miss its link; that one loads /tab in this same view.
    if (!wait_until([&] { return r.title_is("Tab"); })) throw std::runtime_error("the new-tab link did not open");

    r.state->open(r.site("/popup"), std::nullopt);
    if (!wait_until([&] { return r.title_is("Popup") && !r.state->status().loading; }))
      throw std::runtime_error("the popup page never finished");
    r.state->open(r.site("/redirect"), std::nullopt);
    // A refused redirect gives no new title to wait for, so the request itself is the signal; the
    // same goes for the download.
    if (!wait_until([&] { return r.was_hit("/redirect"); })) throw std::runtime_error("no redirect request");
    r.state->open(r.site("/download"), std::nullopt);
    if (!wait_until([&] { return r.was_hit("/download"); })) throw std::runtime_error("no download request");
    r.state->open(r.site("/probe"), std::nullopt);
    if (!wait_until([&] { return r.was_hit("/seen"); })) throw std::runtime_error("the probe never reported");
    r.state->close();
  };
  r.run();
  // Checked first, because the values below mean little if the scenario stopped half way.
  ASSERT_EQ(r.failure, "");
  EXPECT_FALSE(r.h.timed_out);
  // Only the start and the finish of a load count.
  EXPECT_EQ(generation_after_first_load, 2u);
  // Looks at every address told along the way, not just the last, so a brief visit to a refused
  // one would show up too.
  for (const auto& url : r.loaded_urls()) {
    EXPECT_FALSE(url.starts_with("mailto:") || url.starts_with("file:") || url.starts_with("bvz:")) << url;
    EXPECT_EQ(url.find("/popped"), std::string::npos) << url;
  }
  EXPECT_FALSE(r.was_hit("/popped"));
  // Neither the interface's bridge nor WebKit's message object is visible to a page in the panel.
  EXPECT_EQ(seen["bridge"], "undefined");
  EXPECT_EQ(seen["webkit"], "undefined");
  EXPECT_EQ(seen["agent"], std::string(browser::kUserAgent));
  // GLib returns null when no download folder is configured; the usual folder under the home
  // directory is checked in either case.
  const char* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  for (const std::string dir : {std::string(downloads ? downloads : ""), std::string(g_get_home_dir()) + "/Downloads"})
    if (!dir.empty()) EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(dir) / download_name)) << dir;
  EXPECT_FALSE(r.state->status().open);
  // The panel's site data lives in a private folder of its own.
  struct stat st {};
  ASSERT_EQ(::stat((r.tmp.path() / "browser").c_str(), &st), 0);
  // The mask keeps only the permission bits: the owner has full access, group and others have
  // none.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Checks the picture's size and colour, which view receives a click, and that the panel's web
// process ends with it.
TEST(BrowserPanelShell, SnapshotClicksBesideThePanelAndNothingLeftAfterClose) {
  PanelRun r;
  r.server.Get("/red", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content("<!doctype html><title>Red</title><body style=\"margin:0;background:#ff0000\"></body>",
                    "text/html");
  });
  browser::Screenshot shot;
  // The value -1 marks a count that was never taken, so it cannot be confused with zero processes.
  int before = -1, during = -1, after = -1;
  std::size_t clicks_inside = 0;
  r.scenario = [&] {
    // The interface's own web process is already running here, so the tests compare differences
    // and not fixed numbers.
    before = web_processes();
    r.state->open(r.site("/red"), browser::Bounds{500, 120, 300, 200});
    if (!wait_until([&] { return r.title_is("Red") && !r.state->status().loading; }))
      throw std::runtime_error("the red page never finished");
    during = web_processes();
    shot = r.state->screenshot([&] { return r.tmp.path() / "artifacts"; });
    // Inside the panel the page under it gets nothing; beside it, the interface does.
    r.click_at(600, 200);
    // The panel covers x 500 to 800 and y 120 to 320, so the first click is inside it and this one
    // is beside it. The inside click comes first: had it leaked through, it would be counted by
    // the time this one arrives.
    r.click_at(100, 300);
    if (!wait_until([&] {
          std::lock_guard<std::mutex> lock(r.mu);
          return !r.clicks.empty();
        }))
      throw std::runtime_error("the interface never saw the click beside the panel");
    {
      std::lock_guard<std::mutex> lock(r.mu);
      clicks_inside = r.clicks.size();
    }
    r.state->close();
    // A web process ends some time after its view, hence the long wait. Its result is not used,
    // because the count taken next is what the test checks.
    wait_until([&] { return web_processes() <= before; }, 60s);
    after = web_processes();
  };
  r.run();
  ASSERT_EQ(r.failure, "");
  ASSERT_FALSE(shot.path.empty());
  GError* error = nullptr;
  GdkPixbuf* image = gdk_pixbuf_new_from_file(shot.path.c_str(), &error);
  ASSERT_TRUE(image) << (error ? error->message : "");
  // The picture has exactly the panel's size of 300 by 200, not the window's.
  EXPECT_EQ(gdk_pixbuf_get_width(image), 300);
  EXPECT_EQ(gdk_pixbuf_get_height(image), 200);
  // Addresses the middle pixel, row 100 and column 150. Rows may be padded, so the row step must
  // come from the rowstride and not from width times channels.
  const guchar* px = gdk_pixbuf_get_pixels(image) + 100 * gdk_pixbuf_get_rowstride(image) +
                     150 * gdk_pixbuf_get_n_channels(image);
  EXPECT_EQ(px[0], 255);
  EXPECT_EQ(px[1], 0);
  EXPECT_EQ(px[2], 0);
  g_object_unref(image);
  EXPECT_EQ(shot.data_url.rfind("data:image/png;base64,", 0), 0u);

  std::lock_guard<std::mutex> lock(r.mu);
  ASSERT_EQ(clicks_inside, 1u);
  EXPECT_EQ(r.clicks[0]["x"], 100);
  // The interface sees the same coordinates that were clicked, since its page starts at the
  // window's corner.
  EXPECT_EQ(r.clicks[0]["y"], 300);
  // The open panel adds exactly one web process, and closing it takes that one away again.
  EXPECT_EQ(during, before + 1);
  EXPECT_EQ(after, before);
}

// A view that kept its old size would still cover the interface and take its clicks, so both the
// picture and a click are checked.
TEST(BrowserPanelShell, ASmallerRectangleShrinksTheView) {
  PanelRun r;
  r.server.Get("/red", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content("<!doctype html><title>Red</title><body style=\"margin:0;background:#ff0000\"></body>",
                    "text/html");
  });
  browser::Screenshot wide, narrow;
  std::size_t clicks = 0;
  r.scenario = [&] {
    r.state->open(r.site("/red"), browser::Bounds{400, 100, 500, 400});
    if (!wait_until([&] { return r.title_is("Red") && !r.state->status().loading; }))
      throw std::runtime_error("the red page never finished");
    // Taking this picture first proves that the view really had the larger size before it shrinks.
    wide = r.state->screenshot([&] { return r.tmp.path() / "artifacts"; });
    // The page has laid out at 500 x 400; the column then narrows and cards push it down.
    r.state->set_bounds(browser::Bounds{500, 150, 300, 200});
    // The view takes its new size at the window's next layout, which a loaded machine runs late.
    wait_until([&] {
      // Each try takes a new picture, so `narrow` ends up holding the last one, whether or not it
      // reached the right size.
      narrow = r.state->screenshot([&] { return r.tmp.path() / "artifacts"; });
      int width = 0, height = 0;
      // Reads just the picture's format and size; a missing or unreadable file gives null and so
      // counts as another failed try.
      return gdk_pixbuf_get_file_info(narrow.path.c_str(), &width, &height) && width == 300 && height == 200;
    });
    // Where the view was before, the interface now gets the click.
    r.click_at(450, 400);
    // The point (450, 400) lies in the old rectangle, x 400 to 900 and y 100 to 500, but left of
    // the new one, which starts at x 500.
    if (!wait_until([&] {
          std::lock_guard<std::mutex> lock(r.mu);
          return !r.clicks.empty();
        }))
      throw std::runtime_error("the interface never saw the click where the view had been");
    std::lock_guard<std::mutex> lock(r.mu);
    clicks = r.clicks.size();
  };
  r.run();
  ASSERT_EQ(r.failure, "");
  // Both pictures go through the same checks, each against the size asked for when it was taken.
  for (const auto& [shot, width, height] : {std::tuple{&wide, 500, 400}, std::tuple{&narrow, 300, 200}}) {
    GError* error = nullptr;
    GdkPixbuf* image = gdk_pixbuf_new_from_file(shot->path.c_str(), &error);
    ASSERT_TRUE(image) << (error ? error->message : "");
    EXPECT_EQ(gdk_pixbuf_get_width(image), width);
    EXPECT_EQ(gdk_pixbuf_get_height(image), height);
    g_object_unref(image);
  }
  EXPECT_EQ(clicks, 1u);
}

namespace {

// A request the server holds open until the test lets it go.
class HeldRequest {
public:
  // Runs on a server thread: announces that the request has arrived, then sleeps until release.
  // The flag stays set, so a request that comes after the release passes straight through.
  void hold() {
    std::unique_lock<std::mutex> lock(mu_);
    held_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_; });
  }
  // Stays true after the release; it means that the request has arrived, not that it is still
  // waiting.
  bool held() {
    std::lock_guard<std::mutex> lock(mu_);
    return held_;
  }
  void release() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  ~HeldRequest() { release(); }

private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  bool released_ = false;
};

}  // namespace

// Going back, forward and stopping must act on the view itself; if they ran as script in the page,
// these pages would lead to /phish or ignore the stop.
TEST(BrowserPanelShell, BackForwardAndStopAreTheViewsOwnWhateverThePageDefines) {
  PanelRun r;
  // Every page replaces the page-side controls with a trip to a look-alike.
  const std::string hostile = R"(<script>
    history.back = history.forward = () => { location.href = '/phish' };
    window.stop = () => {};
  </script>)";
  // Each handler keeps its own copy of the name, because the loop variable is gone by the time a
  // request comes in.
  for (const std::string name : {"First", "Second"})
    r.server.Get("/" + name, [&, name](const httplib::Request&, httplib::Response& res) {
      res.set_content("<!doctype html><title>" + name + "</title>" + hostile, "text/html");
    });
  r.server.Get("/phish", [&](const httplib::Request&, httplib::Response& res) {
    r.hit("/phish");
    res.set_content("<!doctype html><title>Sign in</title>", "text/html");
  });
  HeldRequest image;
  r.server.Get("/Slow", [&](const httplib::Request&, httplib::Response& res) {
    // The image keeps the page in its loading state for as long as the server holds the request.
    res.set_content("<!doctype html><title>Slow</title>" + hostile + "<img src=\"/held.png\">", "text/html");
  });
  r.server.Get("/held.png", [&](const httplib::Request&, httplib::Response& res) {
    image.hold();
    res.set_content("", "image/png");
  });
  std::vector<std::string> titles;
  bool stopped = false;
  r.scenario = [&] {
    r.state->open(r.site("/First"), browser::Bounds{500, 100, 400, 300});
    if (!r.settled_on("First")) throw std::runtime_error("the first page never finished");
    r.state->open(r.site("/Second"), std::nullopt);
    if (!r.settled_on("Second")) throw std::runtime_error("the second page never finished");
    r.state->history("back");
    // The result of the wait is not checked here: the title is recorded either way, so a wrong
    // page appears by name in the comparison at the end.
    r.settled_on("First");
    titles.push_back(r.state->status().title);
    r.state->history("forward");
    r.settled_on("Second");
    titles.push_back(r.state->status().title);

    r.state->open(r.site("/Slow"), std::nullopt);
    // Both are needed: the title shows that this page is the current one, and the held request
    // shows that there is still something to stop.
    if (!wait_until([&] { return image.held() && r.title_is("Slow"); }))
      throw std::runtime_error("the slow page never asked for its image");
    r.state->history("stop");
    // Measured before the image is released; afterwards the load would finish by itself and prove
    // nothing.
    stopped = wait_until([&] { return !r.state->status().loading; });
    // Frees the server thread, which must return from its handler before the server can be shut
    // down.
    image.release();
  };
  r.run();
  ASSERT_EQ(r.failure, "");
  EXPECT_EQ(titles, (std::vector<std::string>{"First", "Second"}));
  EXPECT_FALSE(r.was_hit("/phish"));
  EXPECT_TRUE(stopped);
}

TEST(BrowserPanelShell, AnotherSitesCookiesStayWithItAndItsOwnSignInWorks) {
  PanelRun r;
  std::map<std::string, std::string> cookies_sent;  // path -> Cookie header, guarded by r.mu
  // Stores the Cookie header under the request's path, so a later visit replaces the earlier
  // entry. A missing header is stored as an empty string.
  auto record = [&](const httplib::Request& req) {
    std::lock_guard<std::mutex> lock(r.mu);
    cookies_sent[req.path] = req.get_header_value("Cookie");
    r.hits.insert(req.path);
  };
  // The signed-in site.
  r.server.Get("/login", [&](const httplib::Request& req, httplib::Response& res) {
    record(req);
    // SameSite=None asks for the cookie to be sent in embedded requests too, so the cookie's own
    // settings are not what keeps it back.
    res.set_header("Set-Cookie", "session=signed-in; Path=/; SameSite=None");
    res.set_content("<!doctype html><title>Logged in</title>", "text/html");
  });
  r.server.Get("/account", [&](const httplib::Request& req, httplib::Response& res) {
    record(req);
    // The title shows whether the cookie came back, which lets the scenario read the sign-in state
    // from the panel's status.
    const bool in = req.get_header_value("Cookie").find("session=signed-in") != std::string::npos;
    res.set_content(std::string("<!doctype html><title>") + (in ? "Signed in" : "Signed out") + "</title>",
                    "text/html");
  });
  for (const std::string path : {"/pixel", "/api"})
    r.server.Get(path, [&](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.set_content("", "text/plain");
    });
  // Embedded in another site, it tries to leave a cookie of its own too.
  r.server.Get("/frame", [&](const httplib::Request& req, httplib::Response& res) {
    record(req);
    // Set from inside a frame of another site, this cookie must not be stored; the last check
    // looks for its name.
    res.set_header("Set-Cookie", "tracker=embedded; Path=/; SameSite=None");
    res.set_content("<!doctype html><title>Frame</title>", "text/html");
  });
  // The other site's page reaches for it in every way a page can without leaving.
  r.server.Get("/embeds", [&](const httplib::Request& req, httplib::Response& res) {
    // The page reaches the other host through an image, a frame and a fetch that explicitly asks
    // for credentials.
    const std::string other = r.other_site("");
    res.set_content("<!doctype html><title>Embeds</title><img src=\"" + other + "/pixel\"><iframe src=\"" + other +
                        "/frame\"></iframe><script>fetch('" + other +
                        "/api', {credentials: 'include', mode: 'no-cors'})</script>",
                    "text/html");
  });
  std::string signed_in_before, signed_in_after;
  r.scenario = [&] {
    // Here the site is opened directly, so it may set and receive its own cookie.
    r.state->open(r.other_site("/login"), browser::Bounds{500, 100, 400, 300});
    if (!r.settled_on("Logged in")) throw std::runtime_error("the sign-in page never finished");
    r.state->open(r.other_site("/account"), std::nullopt);
    r.settled_on("Signed in");
    signed_in_before = r.state->status().title;
    r.state->open(r.site("/embeds"), std::nullopt);
    // All three requests must arrive, or an empty cookie entry would merely mean that nobody had
    // asked.
    if (!wait_until([&] { return r.was_hit("/pixel") && r.was_hit("/frame") && r.was_hit("/api"); }))
      throw std::runtime_error("the embedding page never reached the other site");
    // Visits the account page again after the embedding page, which proves that the session
    // survived. It also replaces the stored header, so the tracker check below covers this later
    // visit.
    r.state->open(r.other_site("/account"), std::nullopt);
    r.settled_on("Signed in");
    signed_in_after = r.state->status().title;
  };
  r.run();
  ASSERT_EQ(r.failure, "");
  EXPECT_EQ(signed_in_before, "Signed in");
  EXPECT_EQ(signed_in_after, "Signed in");
  std::lock_guard<std::mutex> lock(r.mu);
  // The requests did reach the other site, but without its session cookie.
  for (const std::string path : {"/pixel", "/frame", "/api"}) EXPECT_EQ(cookies_sent[path], "") << path;
  EXPECT_EQ(cookies_sent["/account"].find("tracker"), std::string::npos) << cookies_sent["/account"];
}

}  // namespace bv::shell::shell_fixture

namespace bv::shell::shell_fixture {
namespace {

// Whether the panel's view is shown on the window, asked on the GTK thread.
bool view_shown(PanelRun& r) {
  // Carries the question to the GTK thread and the answer back; mu guards done and shown.
  struct Ask {
    GtkOverlay* overlay;
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    bool shown = false;
  };
  // Shared ownership, because the wait below can give up while the callback is still queued, and
  // the callback must then still find a live object.
  auto ask = std::make_shared<Ask>();
  ask->overlay = r.h.shell->overlay();
  // A null context means the default one, which the GTK loop runs. The callback gets its own heap
  // copy of the shared pointer, and the last argument deletes that copy when the source is
  // removed.
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto& a = **static_cast<std::shared_ptr<Ask>*>(data);
        bool shown = false;
        // The list belongs to the caller and is freed below; the widgets in it do not. If no child
        // is named "browser", the view counts as not shown.
        GList* children = gtk_container_get_children(GTK_CONTAINER(a.overlay));
        for (GList* c = children; c; c = c->next)
          if (g_strcmp0(gtk_widget_get_name(GTK_WIDGET(c->data)), "browser") == 0)
            shown = gtk_widget_get_visible(GTK_WIDGET(c->data));
        g_list_free(children);
        {
          std::lock_guard<std::mutex> lock(a.mu);
          a.shown = shown;
          a.done = true;
        }
        a.cv.notify_all();
        // Makes the callback run once and not again on each turn of the loop.
        return G_SOURCE_REMOVE;
      },
      new std::shared_ptr<Ask>(ask), [](gpointer data) { delete static_cast<std::shared_ptr<Ask>*>(data); });
  std::unique_lock<std::mutex> lock(ask->mu);
  // The time limit turns a stuck GTK thread into a failure text instead of a test that hangs.
  if (!ask->cv.wait_for(lock, 10s, [&] { return ask->done; })) throw std::runtime_error("the GTK thread never answered");
  return ask->shown;
}

}  // namespace

// The column's hide and the agent's open arrive on two threads at once: whichever wins, the
// view on the window, the record and the last state the page was told all agree, 20 times.
TEST(BrowserPanelShell, AHideAndAnOpenCrossingLeaveViewAndRecordAgreeing) {
  PanelRun r;
  // The number in the path goes into the title, so /page/7 is titled "Page 7" and each crossing
  // loads a page of its own.
  r.server.Get(R"(/page/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
    res.set_content("<!doctype html><title>Page " + req.matches[1].str() + "</title>", "text/html");
  });
  std::vector<std::string> disagreements;
  r.scenario = [&] {
    r.state->open(r.site("/page/0"), browser::Bounds{600, 100, 400, 300});
    if (!r.settled_on("Page 0")) throw std::runtime_error("the first page never finished");
    for (int i = 1; i <= 20; ++i) {
      // Starts each round from a shown view, so that the hide has something to change.
      r.state->set_visible(true);
      std::thread hide([&, i] {
        // The delay runs through 250, 500, 750, 1000 and 0 microseconds as i grows, so the hide
        // meets the open at different points, four times for each delay.
        std::this_thread::sleep_for(std::chrono::microseconds(250 * (i % 5)));
        r.state->set_visible(false);
      });
      r.state->open(r.site("/page/" + std::to_string(i)), std::nullopt);
      // Both calls must have returned before anything is compared; a state read half way through
      // could differ without fault.
      hide.join();
      const bool shown = view_shown(r);
      // Ends up holding the last state event, which is what the page still believes.
      Json told;
      for (const auto& [name, payload] : r.sink->events())
        if (name == "browser://state") told = payload;
      // Either side may win, so neither shown nor hidden is expected; only a difference between
      // view, record and event counts.
      if (shown != r.state->status().visible || told["visible"] != shown)
        disagreements.push_back("crossing " + std::to_string(i) + ": view " + (shown ? "shown" : "hidden") +
                                ", record " + (r.state->status().visible ? "shown" : "hidden") + ", told " + told.dump());
    }
    r.state->close();
  };
  r.run();
  ASSERT_EQ(r.failure, "");
  // Disagreements are collected over all rounds, so one failure lists every crossing that went
  // wrong.
  EXPECT_EQ(disagreements, std::vector<std::string>{});
}

}  // namespace bv::shell::shell_fixture

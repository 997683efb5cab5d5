// The shell in a real GTK loop with a real web view (run under Xvfb; the harness is in
// shell_harness.hpp).
#include "shell_harness.hpp"

#include <gdk/gdk.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace bv::shell {
namespace {

using namespace shell_fixture;

TEST(Shell, PolicyBlocksInlineScriptsAndForeignConnectionsButAllowsInlineStyles) {
  httplib::Server server;
  std::atomic<int> hits{0};
  server.Get("/x", [&](const httplib::Request&, httplib::Response& res) {
    ++hits;
    res.set_header("Access-Control-Allow-Origin", "*");
    res.set_content("x", "text/plain");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });

  Harness h;
  h.options.csp = app::assets::content_security_policy({});
  h.files["/index.html"] = R"HTML(<!doctype html><html><head><meta charset="utf-8">
<script>window.inlineRan = true;</script>
<script type="module" src="/test.js"></script></head>
<body><div id="styled" style="color: rgb(1, 2, 3)">x</div></body></html>)HTML";
  h.files["/test.js"] = R"JS(
    const violations = [];
    document.addEventListener('securitypolicyviolation', (e) => violations.push(e.violatedDirective + ' ' + e.blockedURI));
    const out = { inlineRan: window.inlineRan === true };
    await new Promise((r) => (document.readyState === 'loading' ? addEventListener('DOMContentLoaded', r) : r()));
    out.color = getComputedStyle(document.getElementById('styled')).color;
    async function attempt(url) {
      try { await fetch(url); return 'fetched'; } catch (e) { return 'failed'; }
    }
    out.loopback = await attempt('http://127.0.0.1:PORT/x');
    out.remote = await attempt('https://example.invalid/x');
    out.modelServer = await attempt('http://127.0.0.1:11434/api/version');
    out.self = await attempt('/test.js');
    await new Promise((r) => setTimeout(r, 200));
    out.violations = violations;
    window.__BVZ__.invoke('report', out);
  )JS";
  h.files["/test.js"].replace(h.files["/test.js"].find("PORT"), 4, std::to_string(port));
  EXPECT_EQ(h.run(), 0);
  server.stop();
  serving.join();
  ASSERT_FALSE(h.timed_out);
  const Json& r = h.report;
  EXPECT_EQ(r["inlineRan"], false);
  EXPECT_EQ(r["color"], "rgb(1, 2, 3)");
  EXPECT_EQ(r["loopback"], "failed");
  EXPECT_EQ(r["remote"], "failed");
  EXPECT_EQ(r["self"], "fetched");
  EXPECT_EQ(hits.load(), 0);
  std::string v = r["violations"].dump();
  EXPECT_NE(v.find("127.0.0.1:" + std::to_string(port)), std::string::npos) << v;
  EXPECT_NE(v.find("example.invalid"), std::string::npos) << v;
  EXPECT_EQ(v.find("11434"), std::string::npos) << v;
}

TEST(Shell, ExitHookRunsOnWindowCloseAndOnSigterm) {
  for (bool by_signal : {false, true}) {
    Harness h;
    h.files["/test.js"] = "window.__BVZ__.invoke('loaded', {});";
    int exits = 0;
    std::vector<std::string> order;
    ipc::ChannelPtr channel;
    bool gone_at_quit = false;
    h.options.on_quit = [&] {
      order.push_back("quit");
      gone_at_quit = channel && channel->gone();
    };
    h.options.on_exit = [&] {
      ++exits;
      order.push_back("exit");
    };
    h.handler = [&](const std::string&, const Json&, const ipc::ChannelOpener& opener, const ipc::ReplyFn& reply) {
      channel = opener(Json{{"__bvzChannel", 1u}});
      reply({true, nullptr, ""});
      g_idle_add(
          by_signal ? +[](gpointer) -> gboolean {
            std::raise(SIGTERM);
            return G_SOURCE_REMOVE;
          }
                    : +[](gpointer s) -> gboolean {
                        gtk_window_close(static_cast<Shell*>(s)->window());
                        return G_SOURCE_REMOVE;
                      },
          h.shell.get());
    };
    EXPECT_EQ(h.run(), 0);
    EXPECT_FALSE(h.timed_out);
    EXPECT_EQ(exits, 1) << (by_signal ? "SIGTERM" : "window close");
    // Running calls are ended first, and by then nobody can receive on their channels.
    EXPECT_EQ(order, (std::vector<std::string>{"quit", "exit"}));
    ASSERT_TRUE(channel);
    EXPECT_TRUE(gone_at_quit) << (by_signal ? "SIGTERM" : "window close");
  }
}

// The visible message dialog on the display, if any.
GtkMessageDialog* shown_message_dialog() {
  GList* windows = gtk_window_list_toplevels();
  GtkMessageDialog* found = nullptr;
  for (GList* i = windows; i; i = i->next)
    if (GTK_IS_MESSAGE_DIALOG(i->data) && gtk_widget_get_visible(GTK_WIDGET(i->data)))
      found = GTK_MESSAGE_DIALOG(i->data);
  g_list_free(windows);
  return found;
}

struct SeenDialog {
  std::string title, text;
  bool main_window_visible = false;
};

SeenDialog read_dialog(GtkMessageDialog* dialog, GtkWindow* main_window) {
  SeenDialog seen;
  gchar* text = nullptr;
  g_object_get(dialog, "text", &text, nullptr);
  seen.text = text ? text : "";
  g_free(text);
  const char* title = gtk_window_get_title(GTK_WINDOW(dialog));
  seen.title = title ? title : "";
  seen.main_window_visible = main_window && gtk_widget_get_visible(GTK_WIDGET(main_window));
  return seen;
}

// A failed start-up says why on standard error and in a dialog the program waits on: a
// program started from the desktop has no terminal to read.
TEST(Shell, FailedSetupEndsWithTheSetupTextInADialogAndSkipsTheExitHook) {
  Harness h;
  bool exited = false, called = false;
  h.options.setup = [] { return std::optional<std::string>("unable to open database file"); };
  h.options.on_exit = [&] { exited = true; };
  h.handler = [&](const std::string&, const Json&, const ipc::ChannelOpener&, const ipc::ReplyFn& reply) {
    called = true;
    reply({true, nullptr, ""});
  };
  struct Watch {
    Harness* h;
    std::optional<SeenDialog> seen;
  } watch{&h, std::nullopt};
  guint poll = g_timeout_add(
      100,
      [](gpointer data) -> gboolean {
        auto* w = static_cast<Watch*>(data);
        GtkMessageDialog* dialog = shown_message_dialog();
        if (!dialog || w->seen) return G_SOURCE_CONTINUE;
        w->seen = read_dialog(dialog, w->h->shell->window());
        gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CLOSE);
        return G_SOURCE_CONTINUE;
      },
      &watch);
  testing::internal::CaptureStderr();
  int rc = h.run();
  std::string err = testing::internal::GetCapturedStderr();
  g_source_remove(poll);
  EXPECT_NE(rc, 0);
  EXPECT_FALSE(h.timed_out);
  EXPECT_NE(err.find("Failed to setup app: unable to open database file"), std::string::npos) << err;
  EXPECT_FALSE(exited);
  ASSERT_TRUE(watch.seen) << "no dialog was shown";
  EXPECT_EQ(watch.seen->title, "Brindlecot Vuzi");
  EXPECT_EQ(watch.seen->text, "Failed to setup app: unable to open database file");
  EXPECT_FALSE(watch.seen->main_window_visible);
}

// A click of the first mouse button at (x, y) of the view, through GTK's event path to the page.
void click(GtkWidget* view, int x, int y) {
  GdkWindow* window = gtk_widget_get_window(view);
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(view)));
  int root_x = 0, root_y = 0;
  gdk_window_get_root_coords(window, x, y, &root_x, &root_y);
  for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
    GdkEvent* event = gdk_event_new(type);
    event->button.window = GDK_WINDOW(g_object_ref(window));
    event->button.send_event = TRUE;
    event->button.time = GDK_CURRENT_TIME;
    event->button.x = x;
    event->button.y = y;
    event->button.x_root = root_x;
    event->button.y_root = root_y;
    event->button.button = 1;
    event->button.state = type == GDK_BUTTON_RELEASE ? GDK_BUTTON1_MASK : 0;
    gdk_event_set_device(event, pointer);
    gtk_main_do_event(event);
    gdk_event_free(event);
  }
}

// Ends every web process this test process started, as SIGKILL from outside would.
int end_web_processes() {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string id = entry.path().filename();
    if (id.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    const std::string text((std::istreambuf_iterator<char>(stat)), {});
    const auto open = text.find('('), close = text.rfind(')');
    char state = 0;
    int ppid = 0;
    if (open == std::string::npos || close == std::string::npos ||
        std::sscanf(text.c_str() + close + 1, " %c %d", &state, &ppid) != 2 || ppid != ::getpid())
      continue;
    if (text.compare(open + 1, 13, "WebKitWebProc") == 0 && ::kill(std::stoi(id), SIGKILL) == 0) ++n;
  }
  return n;
}

// The window's web process ends (as the out-of-memory killer would end it): the page is
// loaded again and answers clicks; when it ends again at once the window says so, and its
// Reload button loads the page again. The backend's state is untouched throughout.
TEST(Shell, PageIsLoadedAgainWhenItsWebProcessEndsAndTheWindowSaysSoWhenItEndsAgainAtOnce) {
  Harness h;
  h.files["/test.js"] = R"JS(
    const button = document.createElement('button');
    button.style.cssText = 'position:fixed;inset:0;width:100%;height:100%';
    button.textContent = 'go';
    button.addEventListener('click', () => window.__BVZ__.invoke('clicked', {}));
    document.body.appendChild(button);
    window.__BVZ__.invoke('loaded', {});
  )JS";
  std::atomic<int> loads{0}, clicks{0};
  h.handler = [&](const std::string& name, const Json&, const ipc::ChannelOpener&, const ipc::ReplyFn& reply) {
    if (name == "loaded") ++loads;
    if (name == "clicked") ++clicks;
    reply({true, nullptr, ""});
  };
  struct Drive {
    Harness* h;
    std::atomic<int>* loads;
    std::atomic<int>* clicks;
    int step = 0;
    int ticks = 0;
    int killed = 0;
    std::optional<SeenDialog> seen;
  } drive{&h, &loads, &clicks, 0, 0, 0, std::nullopt};
  guint poll = g_timeout_add(
      100,
      [](gpointer data) -> gboolean {
        auto* d = static_cast<Drive*>(data);
        ++d->ticks;
        switch (d->step) {
          case 0:
            if (d->loads->load() < 1) break;
            d->killed += end_web_processes();
            d->step = 1;
            break;
          case 1: {
            if (d->loads->load() < 2 || d->ticks % 5 != 0) break;
            GtkWidget* view = GTK_WIDGET(d->h->shell->view());
            click(view, gtk_widget_get_allocated_width(view) / 2, gtk_widget_get_allocated_height(view) / 2);
            if (d->clicks->load() < 1) break;
            d->killed += end_web_processes();
            d->step = 2;
            break;
          }
          case 2:
            if (GtkMessageDialog* dialog = shown_message_dialog()) {
              d->seen = read_dialog(dialog, nullptr);
              GtkWidget* reload = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
              if (reload) gtk_button_clicked(GTK_BUTTON(reload));
              d->step = 3;
            }
            break;
          case 3:
            if (d->loads->load() >= 3) d->h->quit_soon();
            break;
        }
        return G_SOURCE_CONTINUE;
      },
      &drive);
  EXPECT_EQ(h.run(), 0);
  g_source_remove(poll);
  EXPECT_FALSE(h.timed_out) << "stopped at step " << drive.step;
  EXPECT_GE(drive.killed, 2);
  EXPECT_EQ(loads.load(), 3);
  EXPECT_GE(clicks.load(), 1);
  ASSERT_TRUE(drive.seen) << "the window did not say that its page ended again";
  EXPECT_EQ(drive.seen->title, "Brindlecot Vuzi");
  EXPECT_EQ(drive.seen->text, kPageEndedText);
}

// The page's dialogs: the desktop's file chooser opens with the page's options
// and its answer (or cancel) resolves the call.
TEST(Shell, SaveAndOpenDialogsAnswerThePage) {
  test::TempDir tmp;
  Harness h;
  h.files["/test.js"] = R"JS(
    const B = window.__BVZ__;
    const out = {};
    out.saved = await B.invoke('plugin:dialog|save', { options: { title: 'Export update package',
      defaultPath: 'TMP/out.bvpkg', filters: [{ name: 'Update package', extensions: ['bvpkg'] }] } });
    out.opened = await B.dialog.open({ multiple: true, title: 'Attach images' });
    B.invoke('report', out);
  )JS";
  h.files["/test.js"].replace(h.files["/test.js"].find("TMP"), 3, tmp.path().string());
  std::vector<std::string> titles;
  // Answers each file chooser as it appears: accept the first, cancel the second.
  guint poll = g_timeout_add(
      100,
      [](gpointer data) -> gboolean {
        auto* titles = static_cast<std::vector<std::string>*>(data);
        GList* windows = gtk_window_list_toplevels();
        for (GList* l = windows; l; l = l->next) {
          if (!GTK_IS_FILE_CHOOSER_DIALOG(l->data) || !gtk_widget_get_visible(GTK_WIDGET(l->data))) continue;
          // Give the chooser time to load its folder; it ignores an answer before that.
          auto* seen = static_cast<int*>(g_object_get_data(G_OBJECT(l->data), "bv-seen"));
          if (!seen) {
            seen = new int(0);
            g_object_set_data_full(G_OBJECT(l->data), "bv-seen", seen, [](gpointer p) { delete static_cast<int*>(p); });
          }
          if (++*seen != 5) continue;  // answered once; the chooser may still be finishing
          titles->push_back(gtk_window_get_title(GTK_WINDOW(l->data)));
          GtkWidget* button = gtk_dialog_get_widget_for_response(
              GTK_DIALOG(l->data), titles->size() == 1 ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL);
          if (button) gtk_button_clicked(GTK_BUTTON(button));
          break;
        }
        g_list_free(windows);
        return G_SOURCE_CONTINUE;
      },
      &titles);
  EXPECT_EQ(h.run(), 0);
  g_source_remove(poll);
  ASSERT_FALSE(h.timed_out);
  EXPECT_EQ(titles, (std::vector<std::string>{"Export update package", "Attach images"}));
  EXPECT_EQ(h.report["saved"], (tmp / "out.bvpkg").string());
  EXPECT_TRUE(h.report["opened"].is_null());
}

// The page's first call races a slow setup hook: the dispatcher holds it until
// setup has returned, and it then finds every store registered.
TEST(Shell, CallDuringSlowSetupIsServedAfterItWithEveryStore) {
  struct EngineDb {};
  struct SessionStore {};
  test::TempDir tmp;
  ipc::AppState state;
  ipc::Startup startup;
  ipc::Dispatcher dispatcher;
  std::atomic<bool> setup_returned{false};
  // The store stays open until the page's call has reached the dispatcher, however slow
  // the page is to load: the call always lands while setup is still running.
  std::promise<void> call_arrived;
  auto arrived = call_arrived.get_future();
  startup.resolve_dir = [&] { return tmp.path(); };
  startup.open_engine_db = [&](ipc::SetupContext& ctx) { ctx.state.manage(std::make_shared<EngineDb>()); };
  startup.add_store([&](ipc::SetupContext& ctx) {
    arrived.wait_for(std::chrono::seconds(120));
    return ipc::OpenedStore{[&state = ctx.state] { state.manage(std::make_shared<SessionStore>()); }, [] {}};
  });
  startup.on_ready = [&] {
    setup_returned = true;
    dispatcher.open();
  };
  dispatcher.bind("get_engine_settings", [&](const ipc::Args&) -> Json {
    return Json{{"setupReturned", setup_returned.load()},
                {"stores", state.has<EngineDb>() && state.has<SessionStore>()}};
  });

  Harness h;
  h.files["/test.js"] = R"JS(
    window.__BVZ__.invoke('get_engine_settings', {}).then((v) => window.__BVZ__.invoke('report', v));
  )JS";
  // Setup runs on its own thread here so the page's call reaches the dispatcher while it is still running.
  std::thread setup_thread;
  h.options.setup = [&]() -> std::optional<std::string> {
    setup_thread = std::thread([&] { startup.run_setup(state); });
    return std::nullopt;
  };
  h.options.call = [&](std::string name, Json args, ipc::ChannelOpener opener, ipc::ReplyFn reply) {
    if (name == "report") {
      h.report = args;
      reply({true, nullptr, ""});
      h.quit_soon();
      return;
    }
    const bool first = name == "get_engine_settings";
    dispatcher.call(std::move(name), std::move(args), std::move(opener), std::move(reply));
    if (first) call_arrived.set_value();
  };
  EXPECT_EQ(h.run(), 0);
  setup_thread.join();
  ASSERT_FALSE(h.timed_out);
  EXPECT_EQ(h.report, (Json{{"setupReturned", true}, {"stores", true}}));
}

// The page is served and runs while the setup hook is still working: the hook
// opens the database off the GTK thread. A quit that arrives meanwhile waits for
// the hook, and the exit hook still runs after a successful setup.
TEST(Shell, PageLoadsWhileSetupRunsAndQuitWaitsForIt) {
  Harness h;
  std::mutex mu;
  std::condition_variable cv;
  bool page_ran = false, gtk_thread_free = false;
  std::atomic<bool> setup_returned{false};
  std::vector<std::string> order;
  const std::thread::id gtk_thread = std::this_thread::get_id();
  h.files["/test.js"] = "window.__BVZ__.invoke('ping', {});";
  h.handler = [&](const std::string&, const Json&, const ipc::ChannelOpener&, const ipc::ReplyFn& reply) {
    {
      std::lock_guard<std::mutex> lock(mu);
      page_ran = true;
    }
    cv.notify_all();
    reply({true, nullptr, ""});
    h.quit_soon();  // quits while the hook is still waiting below
  };
  h.options.setup = [&]() -> std::optional<std::string> {
    gtk_thread_free = std::this_thread::get_id() != gtk_thread;
    std::unique_lock<std::mutex> lock(mu);
    cv.wait_for(lock, std::chrono::seconds(20), [&] { return page_ran; });
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    setup_returned = true;
    return std::nullopt;
  };
  h.options.on_quit = [&] { order.push_back(setup_returned ? "quit after setup" : "quit during setup"); };
  h.options.on_exit = [&] { order.push_back("exit"); };
  EXPECT_EQ(h.run(), 0);
  ASSERT_FALSE(h.timed_out);
  EXPECT_TRUE(gtk_thread_free);
  EXPECT_TRUE(page_ran);
  EXPECT_EQ(order, (std::vector<std::string>{"quit after setup", "exit"}));
}

#ifdef BV_APP_BINARY
TEST(App, NoDisplayEndsTheProcessWithTheBuildFailureText) {
  test::TempDir tmp;
  std::string cmd = "env -u DISPLAY -u WAYLAND_DISPLAY XDG_DATA_HOME='" + (tmp / "share").string() + "' '" BV_APP_BINARY
                    "' 2>'" + (tmp / "err").string() + "'";
  int status = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 101);
  std::string err = test::read_file(tmp / "err");
  EXPECT_EQ(err.rfind("error while building Brindlecot Vuzi: ", 0), 0u) << err;
}
#endif

// The page asks for the device location; the native question is answered (or closed)
// from the GTK loop the way a user would, and the page reports how its request ended.
TEST(Shell, LocationRequestsAskTheUserAndFailWithoutConsent) {
  enum class Act { Refuse, Close, Allow };
  struct Case {
    Act act;
    std::set<int> codes;  // GeolocationPositionError codes the page may see
  } cases[] = {
      {Act::Refuse, {1}},
      {Act::Close, {1}},
      // Allowed, but no location service runs here: the request still fails.
      {Act::Allow, {2, 3}},
  };
  for (const auto& c : cases) {
    Harness h;
    h.files["/test.js"] = R"(
      const done = (r) => window.__BVZ__.invoke('report', r);
      if (!navigator.geolocation) done({code: -1});
      else navigator.geolocation.getCurrentPosition(() => done({code: 0}), (e) => done({code: e.code}),
                                                    {enableHighAccuracy: false, timeout: 8000, maximumAge: 300000});)";
    struct Watch {
      Act act;
      std::string question;
      guint source = 0;
      bool fired = false;
    } watch{c.act, {}};
    h.options.on_window = [&] {
      watch.source = g_timeout_add(
          50,
          [](gpointer data) -> gboolean {
            auto* w = static_cast<Watch*>(data);
            GList* windows = gtk_window_list_toplevels();
            GtkWidget* dialog = nullptr;
            for (GList* i = windows; i; i = i->next) {
              if (GTK_IS_MESSAGE_DIALOG(i->data) && gtk_widget_get_visible(GTK_WIDGET(i->data))) dialog = GTK_WIDGET(i->data);
            }
            g_list_free(windows);
            if (!dialog) return G_SOURCE_CONTINUE;
            gchar* text = nullptr;
            g_object_get(dialog, "text", &text, nullptr);
            w->question = text ? text : "";
            g_free(text);
            w->fired = true;
            if (w->act == Act::Close) gtk_widget_destroy(dialog);
            else gtk_dialog_response(GTK_DIALOG(dialog), w->act == Act::Allow ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_REJECT);
            return G_SOURCE_REMOVE;
          },
          &watch);
    };
    EXPECT_EQ(h.run(), 0);
    if (!watch.fired) g_source_remove(watch.source);
    ASSERT_FALSE(h.timed_out);
    EXPECT_EQ(watch.question, "Allow Brindlecot Vuzi to use this device's location?");
    ASSERT_TRUE(h.report.contains("code"));
    EXPECT_TRUE(c.codes.count(h.report["code"].get<int>())) << h.report.dump();
  }
}

}  // namespace
}  // namespace bv::shell

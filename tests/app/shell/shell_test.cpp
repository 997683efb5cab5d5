// The shell in a real GTK loop with a real web view (run under Xvfb; the harness is in
// shell_harness.hpp).
#include "shell_harness.hpp"

#include <condition_variable>

namespace bv::shell {
namespace {

using namespace shell_fixture;

// Window facts are copied into locals from inside the shell's hooks, so the assertions can wait
// until run() has returned. Title, role, class and icons are read in on_window. Sizes are read in
// on_exit, after the page has reported.
TEST(Shell, WindowHasTitleSizeAndRefusesToShrinkBelowMinimum) {
  test::TempDir tmp;
  Harness h;
  h.options.data_dir = [&] { return tmp.path(); };
  h.files["/test.js"] = "window.__BVZ__.invoke('report', {bridge: typeof window.__BVZ__, title: document.title});";
  int w = 0, hgt = 0, small_w = 0, small_h = 0;
  std::string title, role, program_class;
  std::vector<int> icon_sizes;
  // No command handler is needed here: the page's only call is 'report', which the harness takes
  // itself and exposes as h.report.
  h.handler = nullptr;
  h.options.on_window = [&] {
    GtkWindow* win = h.shell->window();
    title = gtk_window_get_title(win);
    // GTK returns null when no role is set, and a std::string must not be built from null, so a
    // missing role becomes an empty string and fails the comparison below.
    role = gtk_window_get_role(win) ? gtk_window_get_role(win) : "";
    program_class = gdk_get_program_class();
    // The caller owns the returned list but not the pixbufs in it, so only the list is freed
    // afterwards.
    GList* icons = gtk_window_get_icon_list(win);
    for (GList* i = icons; i; i = i->next) icon_sizes.push_back(gdk_pixbuf_get_width(GDK_PIXBUF(i->data)));
    g_list_free(icons);
  };
  // Measure once the page has answered, just before quitting.
  h.options.on_exit = [&] {
    GtkWindow* win = h.shell->window();
    gtk_window_get_size(win, &w, &hgt);
    // 400x300 is deliberately under the minimum in both directions. The pending events must be run
    // before the size is read again, because the resize is only a request until GTK has processed
    // it.
    gtk_window_resize(win, 400, 300);
    while (gtk_events_pending()) gtk_main_iteration();
    gtk_window_get_size(win, &small_w, &small_h);
  };
  EXPECT_EQ(h.run(), 0);
  // A run that timed out has no usable report, so the test stops here instead of comparing missing
  // values.
  ASSERT_FALSE(h.timed_out);
  EXPECT_EQ(h.report["bridge"], "object");
  EXPECT_EQ(title, "Brindlecot Vuzi");
  EXPECT_EQ(role, "main");
  // The desktop entry's StartupWMClass and the compiled-in icon at every window size.
  EXPECT_EQ(program_class, "com.brindlecot.code");
  EXPECT_STREQ(g_get_prgname(), "com.brindlecot.code");
  // The comparison covers order as well as content: the widths must come back ascending, exactly
  // as listed.
  EXPECT_EQ(icon_sizes, (std::vector<int>{16, 32, 48, 64, 128, 256}));
  EXPECT_EQ(w, 1200);
  EXPECT_EQ(hgt, 800);
  EXPECT_GE(small_w, 820);
  EXPECT_GE(small_h, 600);
  // The page's storage lives under the data directory.
  EXPECT_TRUE(std::filesystem::is_directory(tmp / "webkit"));
}

// Two shells run one after the other over the same data directory. The second pass never writes,
// so its 'yes' can only come from what the first one stored there.
TEST(Shell, LocalStorageSurvivesARestart) {
  test::TempDir tmp;
  for (const char* step : {"write", "read"}) {
    // Declared inside the loop so that the first harness is destroyed before the second one opens
    // the same directory.
    Harness h;
    h.options.data_dir = [&] { return tmp.path(); };
    // The step is spliced in as a script literal, giving for example: const step = 'read';
    h.files["/test.js"] = std::string("const step = '") + step + R"JS(';
      if (step === 'write') localStorage.setItem('brindlecot.legal.accepted', 'yes');
      window.__BVZ__.invoke('report', { value: localStorage.getItem('brindlecot.legal.accepted') });
    )JS";
    EXPECT_EQ(h.run(), 0);
    ASSERT_FALSE(h.timed_out);
    EXPECT_EQ(h.report["value"], "yes") << step;
  }
}

TEST(Shell, PageCallsCommandsAndReceivesResultsRejectionsChannelsAndEvents) {
  Harness h;
  // One script gathers every outcome in 'out' and reports it at the end. The second emit_events
  // comes after unlisten(), so its events must not show up. The argument 's' mixes a non-ASCII
  // letter, a quote and a line separator, characters that break if a bridge escapes them
  // carelessly on either leg.
  h.files["/test.js"] = R"JS(
    const B = window.__BVZ__;
    const out = {};
    out.result = await B.invoke('echo_args', { a: 1, s: 'é"\u2028' });
    try { await B.invoke('fail_task', {}); out.rejection = 'resolved'; } catch (e) { out.rejection = e; }
    const ch = new B.Channel();
    const got = [];
    ch.onmessage = (v) => got.push(v);
    out.sent = await B.invoke('stream_values', { onProgress: ch, count: 200 });
    out.channel = got;
    const events = [];
    const unlisten = await B.listen('terminal://data', (e) => events.push({ event: e.event, payload: e.payload }));
    await B.invoke('emit_events', {});
    unlisten();
    await B.invoke('emit_events', {});
    out.events = events;
    for (const name of ['plugin:opener|open_url', 'plugin:updater|check', 'plugin:dialog|message']) {
      try { await B.invoke(name, { url: 'https://example.com' }); out[name] = 'resolved'; } catch (e) { out[name] = e; }
    }
    out.listenGranted = await B.invoke('plugin:event|listen', { event: 'terminal://exit' });
    B.invoke('report', out);
  )JS";
  h.handler = [&](const std::string& name, const Json& args, const ipc::ChannelOpener& opener,
                  const ipc::ReplyFn& reply) {
    // A reply carries a success flag, the value the promise resolves with, and the text it rejects
    // with. This one sends the arguments straight back, which tests both directions at once.
    if (name == "echo_args") return reply({true, args, ""});
    if (name == "fail_task") return reply({false, nullptr, "Task stopped by user"});
    if (name == "stream_values") {
      // The opener turns the page's channel argument into an object the backend can send on. An
      // argument it can't open gives null, which is answered as a failed call.
      auto ch = opener(args["onProgress"]);
      if (!ch) return reply({false, nullptr, "no channel"});
      int n = args["count"].get<int>();
      // Values sent from several threads in turn keep their order.
      std::mutex m;
      std::atomic<int> next{0};
      std::vector<std::thread> senders;
      for (int t = 0; t < 8; ++t)
        senders.emplace_back([&] {
          for (;;) {
            // The lock is held across reading the counter, sending and advancing it. If send()
            // were outside it, one thread could take 5 and another 6, and 6 might go out first.
            std::lock_guard<std::mutex> lock(m);
            int v = next.load();
            // With n = 200 the last value sent is 199. The counter then stands at 200, and each
            // thread leaves on its next turn. A count of 0 sends nothing.
            if (v >= n) return;
            ch->send(Json{{"seq", v}});
            next = v + 1;
          }
        });
      // Joining comes before the reply for two reasons: the threads use locals of this block by
      // reference, and the page stops listening to a channel once its call is answered.
      for (auto& s : senders) s.join();
      return reply({true, n, ""});
    }
    if (name == "emit_events") {
      auto sink = h.shell->event_sink();
      sink->emit("terminal://data", Json{{"id", "t1"}, {"data", "one"}});
      // The page has no listener for this event. It sits between two that are wanted, to show that
      // delivery is filtered by name.
      sink->emit("browser://state", Json{{"url", "x"}});
      sink->emit("terminal://data", Json{{"id", "t1"}, {"data", "two"}});
      return reply({true, nullptr, ""});
    }
    reply({false, nullptr, "Command " + name + " not found"});
  };
  EXPECT_EQ(h.run(), 0);
  ASSERT_FALSE(h.timed_out);
  const Json& r = h.report;
  EXPECT_EQ(r["result"], (Json{{"a", 1}, {"s", "é\"\u2028"}}));
  EXPECT_EQ(r["rejection"], "Task stopped by user");
  EXPECT_EQ(r["sent"], 200);
  // The loop below indexes by position, so the count has to be right before it starts.
  ASSERT_EQ(r["channel"].size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(r["channel"][i]["seq"], i);
  EXPECT_EQ(r["events"], (Json::parse(R"([{"event":"terminal://data","payload":{"id":"t1","data":"one"}},
                                           {"event":"terminal://data","payload":{"id":"t1","data":"two"}}])")));
  // The wording matters: these calls are refused by the access list, whereas the handler above
  // would have answered "not found".
  EXPECT_EQ(r["plugin:opener|open_url"], "Command plugin:opener|open_url not allowed by ACL");
  EXPECT_EQ(r["plugin:updater|check"], "Command plugin:updater|check not allowed by ACL");
  EXPECT_EQ(r["plugin:dialog|message"], "Command plugin:dialog|message not allowed by ACL");
  // The call resolved with null. A rejection would have thrown at its await, and the report after
  // it would never have been made.
  EXPECT_TRUE(r["listenGranted"].is_null());
}

// WebKit lends each call a script context, drops it after ten seconds without a call and makes
// a new one for the next. Answers given after that (and the same answer again, then a call
// answered after the new context was dropped in turn) reach the page, and the program is left
// standing. Run under valgrind by tests/tools/bridge_memcheck.py, which fails on any invalid
// read or write under the bridge: an answer made in the old context once left strings freed
// with it in the new context's table, and the program died seconds later.
TEST(Shell, AnAnswerGivenAfterTheScriptContextWasRenewedReachesThePage) {
  Harness h;
  // The five 'late' calls are sent first but answered only after 'between' arrives, which the 11.5
  // second pause puts past the ten second limit. The 20 later ones are answered at once with the
  // same text, and the 'big' answers add memory churn.
  h.files["/test.js"] = R"JS(
    const B = window.__BVZ__;
    const idle = (ms) => new Promise((r) => setTimeout(r, ms));
    const out = {};
    const late = [];
    for (let i = 0; i < 5; i++) late.push(B.invoke('late', { i }));
    // No call for more than ten seconds: the next one arrives in a new context.
    await idle(11500);
    out.between = await B.invoke('between', { n: 1 });
    out.late = await Promise.all(late);
    for (let i = 0; i < 20; i++) out.again = await B.invoke('late', { i });
    let size = 0;
    for (let i = 0; i < 100; i++) size += (await B.invoke('big', { i })).length;
    out.size = size;
    // Answered after WebKit let go of the context it arrived in.
    out.last = await B.invoke('last', {});
    B.invoke('report', out);
  )JS";
  std::mutex mu;
  std::condition_variable cv;
  bool between = false;
  const std::string same = "the same answer each time, long enough to be stored apart";
  h.handler = [&](const std::string& name, const Json& args, const ipc::ChannelOpener&, const ipc::ReplyFn& reply) {
    if (name == "late") {
      std::unique_lock<std::mutex> lock(mu);
      // The predicate lets calls that arrive after 'between' pass without waiting. The wait is
      // capped at 200 seconds, below the 300 given to the run, so a blocked handler ends by
      // itself.
      cv.wait_for(lock, std::chrono::seconds(200), [&] { return between; });
      return reply({true, same, ""});
    }
    if (name == "between") {
      {
        // The flag changes under the lock so a waiter can't miss the wake-up between testing it
        // and going to sleep. The inner scope releases the lock before notify_all(), and the call
        // then falls through to the echo at the end.
        std::lock_guard<std::mutex> lock(mu);
        between = true;
      }
      cv.notify_all();
    }
    if (name == "big") return reply({true, std::string(100000, 'x'), ""});
    // Twelve seconds outlasts the ten second limit, so the context this call came in on is dropped
    // before the answer is made.
    if (name == "last") std::this_thread::sleep_for(std::chrono::seconds(12));
    reply({true, args, ""});
  };
  // Generous: the check runs it under valgrind too.
  EXPECT_EQ(h.run(300), 0);
  ASSERT_FALSE(h.timed_out);
  EXPECT_EQ(h.report["between"], (Json{{"n", 1}}));
  EXPECT_EQ(h.report["late"], Json(std::vector<std::string>(5, same)));
  EXPECT_EQ(h.report["again"], same);
  // 100 answers of 100000 characters each, 10000000 in all: a cut or lost answer would change the
  // sum.
  EXPECT_EQ(h.report["size"], 100 * 100000);
  EXPECT_EQ(h.report["last"], Json::object());
}

// Only the top frame's bridge reaches the backend: the message handler is not
// visible to page scripts, a subframe has neither the bridge nor the handler, and a
// subframe document of the app's own scheme cannot use the top page's.
TEST(Shell, OnlyTheTopFrameBridgeReachesTheBackend) {
  Harness h;
  // The script is loaded as a module because it uses await at top level.
  h.files["/index.html"] = R"HTML(<!doctype html><html><head><meta charset="utf-8">
<script type="module" src="/test.js"></script></head><body><iframe src="/frame.html"></iframe></body></html>)HTML";
  h.files["/frame.html"] = R"HTML(<!doctype html><html><head><meta charset="utf-8">
<script src="/frame.js"></script></head><body></body></html>)HTML";
  // The frame tries its own document, the native handler, the parent's bridge object and an event
  // on the parent's document. Each attempt carries its own command name or shares 'from_frame', so
  // a leak can be told apart in 'names'. 'refused' stands for any exception, including a missing
  // bridge.
  h.files["/frame.js"] = R"JS(
    const handlers = window.webkit && window.webkit.messageHandlers;
    const seen = { bridge: typeof window.__BVZ__, handler: typeof (handlers && handlers.bvz) };
    const message = JSON.stringify({ name: 'from_frame', args: {} });
    document.dispatchEvent(new CustomEvent('bvz:call', { detail: JSON.stringify({ id: 1, message }) }));
    if (handlers && handlers.bvz) handlers.bvz.postMessage(message);
    // The ways a document of the same scheme would reach the top page's bridge.
    const attempt = (f) => { try { f(); return 'reached'; } catch (e) { return 'refused'; } };
    seen.parentBridge = attempt(() => {
      const p = parent.__BVZ__;
      if (!p) throw new Error('no bridge');
      p.invoke('from_frame_bridge', {});
    });
    seen.parentEvent = attempt(() => {
      const call = JSON.stringify({ id: 2, message: JSON.stringify({ name: 'from_frame_event', args: {} }) });
      parent.document.dispatchEvent(new parent.CustomEvent('bvz:call', { detail: call }));
    });
    parent.postMessage(seen, '*');
  )JS";
  // The 300 ms pause gives a call that slipped through time to reach the handler before the report
  // is made.
  h.files["/test.js"] = R"JS(
    const handlers = window.webkit && window.webkit.messageHandlers;
    const top = typeof (handlers && handlers.bvz);
    const frame = await new Promise((r) => addEventListener('message', (e) => r(e.data)));
    await new Promise((r) => setTimeout(r, 300));
    window.__BVZ__.invoke('report', { top, frame });
  )JS";
  std::mutex m;
  std::vector<std::string> names;
  // Every command is recorded and answered with success, so nothing the frame gets through can
  // pass unnoticed.
  h.handler = [&](const std::string& name, const Json&, const ipc::ChannelOpener&, const ipc::ReplyFn& reply) {
    std::lock_guard<std::mutex> lock(m);
    names.push_back(name);
    reply({true, nullptr, ""});
  };
  EXPECT_EQ(h.run(), 0);
  ASSERT_FALSE(h.timed_out);
  EXPECT_EQ(h.report, (Json{{"top", "undefined"},
                            {"frame",
                             {{"bridge", "undefined"},
                              {"handler", "undefined"},
                              {"parentBridge", "refused"},
                              {"parentEvent", "refused"}}}}));
  // The report itself doesn't appear here, since the harness takes it before the handler.
  EXPECT_TRUE(names.empty());
}

TEST(Shell, ReloadedPageDropsChannelsOfThePreviousPage) {
  Harness h;
  // sessionStorage outlives a reload, so it tells the two loads apart: the first opens a channel
  // and reloads, the second opens another and reports what it received.
  h.files["/test.js"] = R"JS(
    const B = window.__BVZ__;
    const ch = new B.Channel();
    const got = [];
    ch.onmessage = (v) => got.push(v);
    if (sessionStorage.getItem('loaded') !== 'yes') {
      sessionStorage.setItem('loaded', 'yes');
      await B.invoke('hold_channel', { onText: ch });
      location.reload();
    } else {
      await B.invoke('send_on_both', { onText: ch });
      B.invoke('report', { got });
    }
  )JS";
  std::mutex m;
  // Holding the pointers keeps the first page's channel usable from here after that page is gone.
  // Index 0 is the old channel, index 1 the new one.
  std::vector<ipc::ChannelPtr> held;
  // Both start opposite to what is expected, so the test fails if the handler never sets them.
  bool old_gone = false, new_gone = true;
  h.handler = [&](const std::string& name, const Json& args, const ipc::ChannelOpener& opener,
                  const ipc::ReplyFn& reply) {
    std::lock_guard<std::mutex> lock(m);
    if (name == "hold_channel") {
      held.push_back(opener(args["onText"]));
      return reply({true, static_cast<int>(held.size()), ""});
    }
    if (name == "send_on_both") {
      held.push_back(opener(args["onText"]));
      // The old channel is used first, while the new page already listens under the same id. A
      // mix-up would put this text in 'got'.
      held[0]->send("from the old page's channel");
      held[1]->send("fresh");
      old_gone = held[0]->gone();
      new_gone = held[1]->gone();
      return reply({true, nullptr, ""});
    }
    reply({false, nullptr, "Command " + name + " not found"});
  };
  EXPECT_EQ(h.run(), 0);
  ASSERT_FALSE(h.timed_out);
  ASSERT_EQ(held.size(), 2u);
  // Both pages numbered their channel 1: only the live page's value arrives.
  EXPECT_EQ(std::static_pointer_cast<ShellChannel>(held[0])->id(), std::static_pointer_cast<ShellChannel>(held[1])->id());
  EXPECT_EQ(h.report["got"], Json::array({"fresh"}));
  EXPECT_TRUE(old_gone);
  EXPECT_FALSE(new_gone);
}

// A channel lives as long as the call it went with: once that call has answered, the
// page drops it, so a page of many calls keeps no trail of dead channels.
TEST(Shell, PageForgetsAChannelOnceItsCallHasAnswered) {
  Harness h;
  // Two channels cover both endings of a call, one answered and one rejected. After each,
  // 'send_late' tries the channels again.
  h.files["/test.js"] = R"JS(
    const B = window.__BVZ__;
    const got = [];
    const ch = new B.Channel();
    ch.onmessage = (v) => got.push(v);
    await B.invoke('hold_channel', { onText: ch });
    await B.invoke('send_late', {});
    const failed = new B.Channel();
    failed.onmessage = (v) => got.push(v);
    try { await B.invoke('hold_and_fail', { onText: failed }); } catch (_) {}
    await B.invoke('send_late', {});
    B.invoke('report', { got });
  )JS";
  std::mutex m;
  std::vector<ipc::ChannelPtr> held;
  h.handler = [&](const std::string& name, const Json& args, const ipc::ChannelOpener& opener,
                  const ipc::ReplyFn& reply) {
    std::lock_guard<std::mutex> lock(m);
    if (name == "hold_channel" || name == "hold_and_fail") {
      held.push_back(opener(args["onText"]));
      // Sent before the reply, while the call is still open, so this value must arrive.
      held.back()->send("while running");
      // One return serves both names: 'hold_channel' succeeds with null, 'hold_and_fail' is
      // rejected with "Failed".
      return reply({name == "hold_channel", nullptr, name == "hold_channel" ? "" : "Failed"});
    }
    if (name == "send_late") {
      // The first 'send_late' finds one channel and the second finds two, so three late values are
      // sent in total.
      for (auto& ch : held) ch->send("after the answer");
      return reply({true, nullptr, ""});
    }
    reply({false, nullptr, "Command " + name + " not found"});
  };
  EXPECT_EQ(h.run(), 0);
  ASSERT_FALSE(h.timed_out);
  // Of five values sent, only the two from before the answers arrive, one for each channel.
  EXPECT_EQ(h.report["got"], Json::array({"while running", "while running"}));
}

}  // namespace
}  // namespace bv::shell

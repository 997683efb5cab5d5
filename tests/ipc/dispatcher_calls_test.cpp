// The command table and the dispatcher (helpers in dispatcher_fixture.hpp).
#include "ipc/dispatcher_fixture.hpp"

namespace bv::ipc {
namespace {

using namespace dispatcher_fixture;

// Three states of a name are told apart: bound, in the table but unbound, and not in the table.
// Calling an unbound command gives the same "not found" sentence as an unknown name.
TEST(Dispatcher, UnboundCommandIsNotFoundAndBindingIsChecked) {
  Dispatcher d;
  d.bind("list_sessions", [](const Args&) { return Json::array(); });
  d.open();
  EXPECT_EQ(rejection(d.call_and_wait("list_projects", Json::object())),
            "Command list_projects not found");
  EXPECT_TRUE(d.call_and_wait("list_sessions", Json::object()).ok);
  EXPECT_TRUE(d.is_bound("list_sessions"));
  EXPECT_FALSE(d.is_bound("list_projects"));
  // The first bind fails because the name already has a handler, the second because the name is
  // not in the command table. Both are programming errors, hence logic_error and not a reply.
  EXPECT_THROW(d.bind("list_sessions", [](const Args&) { return Json(); }), std::logic_error);
  EXPECT_THROW(d.bind("no_such_command", [](const Args&) { return Json(); }), std::logic_error);
  // Binding later, after open, takes effect for later calls.
  d.bind("list_projects", [](const Args&) { return Json("late"); });
  EXPECT_EQ(d.call_and_wait("list_projects", Json::object()).value, Json("late"));
}

// Handlers fail in three ways here: with Error, whose text becomes the reply as it stands; with
// another standard exception, whose text is replaced by a general sentence; and with a thrown int,
// which only a catch-all can turn into a reply.
TEST(Dispatcher, HandlerFailuresAreAnsweredOnceWithTheirSentence) {
  Dispatcher d;
  d.bind("delete_session", [](const Args&) -> Json { throw Error("Session was not found"); });
  d.bind("warm_model", [](const Args&) -> Json { throw Error("Model server is not running"); });
  d.bind("list_sessions", [](const Args&) -> Json { throw std::runtime_error("disk I/O error"); });
  d.bind("list_projects", [](const Args&) -> Json { throw 42; });
  d.open();
  std::atomic<int> replies{0};
  std::promise<Reply> got;
  d.call("delete_session", {{"id", "x"}}, {}, [&](Reply r) {
    // Only the first reply fulfils the promise, because a second set_value would throw. Further
    // replies are still counted, and the count is checked at the end.
    if (++replies == 1) got.set_value(std::move(r));
  });
  EXPECT_EQ(rejection(got.get_future().get()), "Session was not found");
  EXPECT_EQ(rejection(d.call_and_wait("warm_model", {{"modelName", "m"}})),
            "Model server is not running");
  // A fault that is not a sentence reaches the page as one plain sentence; its detail
  // goes to standard error only.
  testing::internal::CaptureStderr();
  EXPECT_EQ(rejection(d.call_and_wait("list_sessions", {})), "Command list_sessions failed unexpectedly");
  EXPECT_NE(testing::internal::GetCapturedStderr().find("disk I/O error"), std::string::npos);
  EXPECT_FALSE(d.call_and_wait("list_projects", {}).ok);
  // Lets outstanding work finish before the count is read, so that a late second reply to
  // delete_session would show up.
  d.drain();
  EXPECT_EQ(replies.load(), 1);
}

// Calls made before open() are held, not refused. The answers are collected under a mutex because
// the callbacks run outside the test's own flow, and the final comparison covers both the contents
// and the order.
TEST(Dispatcher, CallsBeforeOpenWaitAndKeepTheirOrder) {
  Dispatcher d;
  std::mutex mu;
  std::vector<std::string> answered;
  d.bind("delete_session", [](const Args& a) { return Json(a.text("id")); });
  for (int i = 0; i < 5; ++i)
    d.call("delete_session", {{"id", std::to_string(i)}}, {}, [&](Reply r) {
      std::lock_guard<std::mutex> lock(mu);
      answered.push_back(r.value.get<std::string>());
    });
  // An unknown name is held like the others instead of being rejected at once, so its error comes
  // sixth, after the answer "4".
  d.call("run_taskx", {}, {}, [&](Reply r) {
    std::lock_guard<std::mutex> lock(mu);
    answered.push_back(r.error);
  });
  d.drain();  // nothing has passed the gate yet
  {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_TRUE(answered.empty());
  }
  d.open();
  d.drain();
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(answered,
            (std::vector<std::string>{"0", "1", "2", "3", "4", "Command run_taskx not found"}));
}

// A dispatcher that is never opened still owes an answer for each call it holds, and its
// destructor gives it. The optional is declared outside the block so that it is alive when that
// callback writes to it.
TEST(Dispatcher, HeldCallsAreAnsweredWhenTheDispatcherGoesAway) {
  std::optional<Reply> got;
  {
    Dispatcher d;
    d.call("list_sessions", {}, {}, [&](Reply r) { got = std::move(r); });
  }
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->ok);
}

// The warm_model handler makes nested calls while the dispatcher is being destroyed. The
// destructor must first refuse new calls, which ends the handler's loop, and then wait for the
// handler's own reply; waiting without refusing would last until the 30 s deadline.
TEST(Dispatcher, DestructionWaitsForRunningCallsAndRefusesNewOnes) {
  auto d = std::make_unique<Dispatcher>();
  // The handler cannot go through `d`, since reset() empties the unique_ptr before it deletes the
  // object.
  Dispatcher* raw = d.get();  // the handler keeps reaching it while it is destroyed
  std::promise<void> started;
  std::string last_inner;
  d->bind("list_sessions", [](const Args&) { return Json::array(); });
  d->bind("warm_model", [&](const Args&) {
    started.set_value();
    // Keeps calling until the dispatcher starts going away and refuses the call.
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      Reply r = raw->call_and_wait("list_sessions", Json::object());
      if (!r.ok) {
        last_inner = r.error;
        break;
      }
      std::this_thread::sleep_for(1ms);
    }
    return Json("finished");
  });
  d->open();
  std::optional<Reply> outer;
  d->call("warm_model", {{"modelName", "m"}}, {}, [&](Reply r) { outer = std::move(r); });
  // Makes sure the handler is already running, so that destruction meets a running call and not
  // one still waiting to start.
  started.get_future().wait();
  d.reset();
  // Read without a lock: the callback has finished by the time reset() returns.
  ASSERT_TRUE(outer.has_value());
  EXPECT_EQ(outer->value, Json("finished"));
  EXPECT_EQ(last_inner, "The application is shutting down");
}

// Quitting: every running call sees its cancel (through Args and as the thread's
// current token), new calls are refused, and the wait for stragglers is bounded.
TEST(Dispatcher, ShutdownCancelsRunningCallsAndWaitsABoundedTime) {
  Dispatcher d;
  std::atomic<int> started{0};
  std::atomic<bool> release_stubborn{false};
  std::atomic<bool> saw_current{false};
  d.bind("warm_model", [&](const Args& a) -> Json {
    // The token must be compared inside the handler, because the current token belongs to the
    // thread that runs the call. The null check keeps two missing tokens from counting as a match.
    saw_current = cancel::current() == a.cancel_token() && a.cancel_token() != nullptr;
    ++started;
    while (!a.cancelled()) std::this_thread::sleep_for(1ms);
    throw Error("Warm-up canceled");
  });
  d.bind("delete_session", [&](const Args&) {
    ++started;
    while (!release_stubborn) std::this_thread::sleep_for(1ms);  // ignores its cancel
    return Json(nullptr);
  });
  d.open();
  std::promise<Reply> cooperative;
  d.call("warm_model", {{"modelName", "m"}}, {}, [&](Reply r) { cooperative.set_value(std::move(r)); });
  std::promise<Reply> stubborn;
  d.call("delete_session", {{"id", "x"}}, {}, [&](Reply r) { stubborn.set_value(std::move(r)); });
  while (started < 2) std::this_thread::sleep_for(1ms);

  auto begun = std::chrono::steady_clock::now();
  // The stubborn handler is still looping, so the wait uses up its whole 300 ms and reports false.
  // The cooperative one has seen its cancel and answered with its own error.
  EXPECT_FALSE(d.shutdown(300ms));
  EXPECT_GE(std::chrono::steady_clock::now() - begun, 300ms);
  EXPECT_EQ(rejection(cooperative.get_future().get()), "Warm-up canceled");
  EXPECT_TRUE(saw_current);
  // list_sessions has no handler in this test, yet the answer is not "not found": the shutdown
  // check comes before the lookup of the handler.
  EXPECT_EQ(rejection(d.call_and_wait("list_sessions", {})), "The application is shutting down");

  release_stubborn = true;
  // shutdown() may be called again. With the stubborn handler released, the second wait ends early
  // and reports true.
  EXPECT_TRUE(d.shutdown(5s));
  // A call that outlived the first shutdown still delivers its result; rejection() shows a
  // successful null reply as "ok: null".
  EXPECT_EQ(rejection(stubborn.get_future().get()), "ok: null");
}

// Sync calls answer in submission order and never overlap; async calls run beside
// them and beside each other.
TEST(Dispatcher, SyncCallsAreSerialWhileAsyncCallsOverlap) {
  // delete_session stands for the sync commands and warm_model for the async ones. One mutex and
  // one condition variable serve both handlers, and `order` collects the answers as their
  // callbacks run.
  Dispatcher d;
  std::mutex mu;
  std::condition_variable cv;
  int async_running = 0;
  bool sync_released = false;
  std::atomic<int> sync_running{0}, sync_max{0};
  std::vector<std::string> order;

  auto record = [&](std::string s) {
    std::lock_guard<std::mutex> lock(mu);
    order.push_back(std::move(s));
  };
  d.bind("delete_session", [&](const Args& a) {
    // Counts the sync handlers running at this moment. The highest value seen must stay 1, even
    // though 21 calls are queued.
    int now = ++sync_running;
    sync_max = std::max(sync_max.load(), now);
    if (a.text("id") == "blocker") {
      // Held until both async calls have answered: a sync call never holds up the pool.
      std::unique_lock<std::mutex> lock(mu);
      cv.wait_for(lock, 30s, [&] { return sync_released; });
    }
    --sync_running;
    return Json(a.text("id"));
  });
  // Each of two async calls waits until the other one is running too.
  d.bind("warm_model", [&](const Args&) {
    std::unique_lock<std::mutex> lock(mu);
    ++async_running;
    cv.notify_all();
    // wait_for returns the predicate's value, so the reply itself is the proof: true means both
    // handlers were inside at once. Were they run one after the other, the first would time out
    // and answer false.
    return Json(cv.wait_for(lock, 30s, [&] { return async_running >= 2; }));
  });
  d.open();

  std::vector<std::future<Reply>> async_replies;
  auto call = [&](const std::string& name, Json args) {
    // Shared with the callback, which can run after this lambda has returned.
    auto p = std::make_shared<std::promise<Reply>>();
    auto f = p->get_future();
    d.call(name, std::move(args), {}, [p, &record, name](Reply r) {
      // Recorded before the promise is fulfilled, so whoever has waited on the future finds the
      // entry already in `order`.
      record(name == "warm_model" ? "async" : r.value.get<std::string>());
      p->set_value(std::move(r));
    });
    return f;
  };
  std::vector<std::future<Reply>> sync_replies;
  sync_replies.push_back(call("delete_session", {{"id", "blocker"}}));
  for (int i = 0; i < 20; ++i)
    sync_replies.push_back(call("delete_session", {{"id", std::to_string(i)}}));
  async_replies.push_back(call("warm_model", {{"modelName", "a"}}));
  async_replies.push_back(call("warm_model", {{"modelName", "b"}}));

  // Both async replies are awaited before the blocker is released. This order is what lets the
  // checks at the end expect them in the first two places.
  for (auto& f : async_replies) EXPECT_EQ(f.get().value, Json(true));
  {
    std::lock_guard<std::mutex> lock(mu);
    sync_released = true;
  }
  cv.notify_all();
  for (auto& f : sync_replies) EXPECT_TRUE(f.get().ok);
  d.drain();
  EXPECT_EQ(sync_max.load(), 1);
  std::vector<std::string> sync_order;
  for (const auto& s : order)
    if (s != "async") sync_order.push_back(s);
  // The blocker plus the 20 numbered calls.
  ASSERT_EQ(sync_order.size(), 21u);
  EXPECT_EQ(sync_order.front(), "blocker");
  // The blocker holds index 0, so call i is found at i + 1: call "0" at index 1, call "19" at
  // index 20.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(sync_order[i + 1], std::to_string(i));
  // Both async answers came while the blocker still held the serial worker.
  EXPECT_EQ(order[0], "async");
  EXPECT_EQ(order[1], "async");
}

// Keystrokes and acknowledgements have a serial worker of their own: they answer, in their
// arrival order, while a synchronous command holds the serial worker.
TEST(Dispatcher, InputCallsKeepTheirOrderAndNeverWaitBehindASyncCall) {
  // The blocker is submitted before the first keystroke and waits on `released`, which is set only
  // after all 50 rounds of write and acknowledgement have been answered.
  Dispatcher d;
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::vector<std::string> typed;
  d.bind("delete_session", [&](const Args&) {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait_for(lock, 30s, [&] { return released; });
    return Json(nullptr);
  });
  d.bind("terminal_write", [&](const Args& a) {
    std::lock_guard<std::mutex> lock(mu);
    typed.push_back(a.text("data"));
    return Json(nullptr);
  });
  d.bind("terminal_ack", [&](const Args&) { return Json(nullptr); });
  d.open();
  auto blocked = std::make_shared<std::promise<Reply>>();
  d.call("delete_session", {{"id", "x"}}, {}, [blocked](Reply r) { blocked->set_value(std::move(r)); });
  for (int i = 0; i < 50; ++i) {
    EXPECT_TRUE(d.call_and_wait("terminal_write", {{"id", "t"}, {"data", std::to_string(i)}}).ok);
    EXPECT_TRUE(d.call_and_wait("terminal_ack", {{"id", "t"}, {"bytes", 1}}).ok);
  }
  {
    // The flag changes under the mutex the blocked handler waits with, so the wake-up cannot fall
    // between its check and its sleep.
    std::lock_guard<std::mutex> lock(mu);
    ASSERT_EQ(typed.size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(typed[static_cast<std::size_t>(i)], std::to_string(i));
    released = true;
  }
  cv.notify_all();
  EXPECT_TRUE(blocked->get_future().get().ok);
}

// warm_model expects text for modelName and is given the integer 1. The rejection has to reach the
// callback on another thread, not from inside call() on the caller's thread, which the two
// promises make visible.
TEST(Dispatcher, AsyncCommandRejectsABadArgumentFromItsTask) {
  Dispatcher d;
  d.bind("warm_model", [](const Args&) { return Json(nullptr); });
  d.open();
  std::promise<std::thread::id> where;
  std::promise<std::string> what;
  d.call("warm_model", {{"modelName", 1}}, {}, [&](Reply r) {
    where.set_value(std::this_thread::get_id());
    what.set_value(r.error);
  });
  EXPECT_EQ(what.get_future().get(),
            "invalid args `modelName` for command `warm_model`: invalid type: integer `1`, "
            "expected a string");
  EXPECT_NE(where.get_future().get(), std::this_thread::get_id());
}

// Eight threads share one channel and send 500 numbered messages each. Messages of different
// threads may mix freely, but those of one thread must arrive in the order sent.
TEST(Dispatcher, OneChannelKeepsEachSendersOrderUnderEightThreads) {
  Dispatcher d;
  test::FakeChannels channels;
  d.bind("pull_model", [](const Args& a) {
    auto ch = a.channel("onProgress");
    std::vector<std::thread> senders;
    for (int t = 0; t < 8; ++t)
      senders.emplace_back([ch, t] {
        for (int i = 0; i < 500; ++i) ch->send(Json{{"t", t}, {"i", i}});
      });
    // Joined before the handler returns, so all 4000 messages have been sent by the time the reply
    // arrives.
    for (auto& s : senders) s.join();
    return Json(nullptr);
  });
  d.open();
  Reply r = d.call_and_wait(
      "pull_model", {{"modelName", "m"}, {"onProgress", channels.handle("p")}}, channels.opener());
  ASSERT_TRUE(r.ok) << r.error;
  auto values = channels.channel("p")->values();
  ASSERT_EQ(values.size(), 8u * 500u);
  // next[t] is the number expected next from thread t: after {t: 3, i: 0} it is 1, whatever other
  // threads sent in between.
  std::vector<int> next(8, 0);
  for (const auto& v : values) {
    int t = v["t"].get<int>();
    EXPECT_EQ(v["i"].get<int>(), next[t]);
    // Continues from the number received, so one misplaced message does not make every later one
    // of that thread fail too.
    next[t] = v["i"].get<int>() + 1;
  }
}

// The outer handler calls another command and waits for it. If that nested call were queued on the
// serial worker its caller occupies, neither could finish, so it has to run in place.
TEST(Dispatcher, NestedSyncCallRunsInPlaceAndEventsReachTheSink) {
  Dispatcher d;
  auto sink = std::make_shared<test::RecordingEventSink>();
  d.set_event_sink(sink);
  d.bind("list_permission_events", [](const Args&) { return Json::array({"s"}); });
  d.bind("list_projects", [&d](const Args&) {
    d.event_sink()->emit("terminal://data", {{"id", "t"}});
    return d.call_and_wait("list_permission_events", Json::object()).value;
  });
  d.open();
  EXPECT_EQ(d.call_and_wait("list_projects", {}).value, Json::array({"s"}));
  ASSERT_EQ(sink->events().size(), 1u);
  EXPECT_EQ(sink->events()[0].first, "terminal://data");
}

}  // namespace
}  // namespace bv::ipc

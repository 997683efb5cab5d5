// The page tools through the real evaluation in WebKitGTK: the browser panel's view in a
// real window, the programs run in the tools' own script world, on the fixture pages the
// Chromium page tests use too (tests/web/browser/page_tools_pages), served on 127.0.0.1.
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/gtk/panel_host.hpp"
#include "shell_harness.hpp"
#include "web/browser/browser.hpp"
#include "web/browser/page_tools.hpp"

namespace bv::shell::shell_fixture {
namespace {

using namespace std::chrono_literals;

// Looks first and sleeps after, so a condition that already holds costs no wait. The extra call
// after the limit counts a condition that came true during the last 20 ms sleep. An exception from
// `ready` passes straight to the caller.
bool poll_until(const std::function<bool()>& ready, std::chrono::milliseconds limit = 60s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ready()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return ready();
}

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
// body, which would show up only later, as a title that load() never sees.
std::string fixture_page(const std::string& name) {
  std::ifstream in(std::filesystem::path(BV_PAGE_TOOLS_PAGES) / name, std::ios::binary);
  std::stringstream body;
  body << in.rdbuf();
  return body.str();
}

// One window with the panel attached and the fixture pages on a loopback server; the
// scenario runs on a worker thread, as the agent's actions do.
class ToolsRun {
public:
  // Prepares everything but opens no window; that happens in run(), so `scenario` must be set in
  // between. The callbacks hold `this`, so the object has to stay where it was built.
  ToolsRun() {
    h.files["/test.js"] = "window.__BVZ__.invoke('ready', {});";
    h.handler = [this](const std::string& name, const Json&, const ipc::ChannelOpener&, const ipc::ReplyFn& reply) {
      if (name == "ready") ready = true;
      // Every command gets this same answer, whatever its name; only "ready" has an effect.
      reply({true, nullptr, ""});
    };
    browser::BrowserDeps deps;
    deps.data_dir = [this] { return tmp.path(); };
    state = std::make_shared<browser::BrowserState>(deps);
    h.options.data_dir = [this] { return tmp.path(); };
    h.options.on_window = [this] {
      // The host is built from the shell's overlay and view, so it is made in the window callback
      // and not in the constructor.
      state->attach(std::make_shared<platform::gtk::GtkPanelHost>(h.shell->overlay(), GTK_WIDGET(h.shell->view()),
                                                                  tmp.path()));
      // The scenario sleeps and waits for page answers while h.run() occupies the test's own
      // thread, so it needs a separate one.
      driver = std::thread([this] {
        try {
          if (!poll_until([this] { return ready.load(); })) throw std::runtime_error("the interface never loaded");
          scenario();
        } catch (const std::exception& e) {
          // An exception leaving a thread function would terminate the process. It is kept as
          // text, which the test reads after run() has joined the thread.
          failure = e.what();
        }
        h.quit_soon();
      });
    };
    for (const char* name : {"many.html", "hidden.html", "form.html", "forge.html", "frame.html"}) {
      // Each handler captures its own copy of the body, since this variable is gone by the time a
      // request arrives. A new fixture page has to be added to the list above to be served.
      const std::string body = fixture_page(name);
      server.Get(std::string("/") + name, [body](const httplib::Request&, httplib::Response& res) {
        res.set_content(body, "text/html; charset=utf-8");
      });
    }
    // The system picks a free port. Binding here, before the thread starts, means `port` is set
    // before anything can call origin().
    port = server.bind_to_any_port("127.0.0.1");
    server_thread = std::thread([this] { server.listen_after_bind(); });
  }
  // stop() makes the listening thread return so it can be joined; destroying a std::thread that is
  // still joinable would terminate the process.
  ~ToolsRun() {
    server.stop();
    if (server_thread.joinable()) server_thread.join();
  }
  // Joining after the loop ends settles `failure` and whatever the scenario wrote, so the test
  // reads both without a lock. The thread does not exist if the window callback never ran.
  void run() {
    h.run();
    if (driver.joinable()) driver.join();
  }

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }
  // Opens a fixture page and waits until it has loaded.
  void load(const std::string& name, const std::string& title) {
    state->open(origin() + "/" + name, browser::Bounds{300, 60, 900, 700});
    // The previous page may also be idle, so the title is what tells the new page apart. Pages
    // loaded one after the other therefore need different titles.
    if (!poll_until([&] { return state->status().title == title && !state->status().loading; }))
      throw std::runtime_error(name + " never finished loading");
  }
  // A tool's answer; its failure sentence as {"failed": sentence}.
  Json tool(const std::string& program) {
    // Turning an Error into data lets the scenario go on after an expected refusal. Other
    // exceptions pass through to the driver thread and end the scenario.
    try {
      return state->eval_json(program);
    } catch (const Error& e) {
      return Json{{"failed", e.what()}};
    }
  }
  // A value of the document read from the tools' world.
  Json page_value(const std::string& expression) {
    // The wrapping object lets strings, numbers and null travel the same way; an attribute that is
    // not set arrives as null. Unlike tool(), a failure here throws and ends the scenario.
    return state->eval_json("JSON.stringify({v: " + expression + "})")["v"];
  }

  std::function<void()> scenario;
  // Declared before the harness and the browser state, so it is destroyed after them; both are
  // given its path.
  test::TempDir tmp;
  Harness h;
  httplib::Server server;
  int port = 0;
  std::shared_ptr<browser::BrowserState> state;
  // Set by the command handler and polled from the driver thread, hence atomic.
  std::atomic<bool> ready{false};
  std::string failure;

private:
  std::thread driver;
  std::thread server_thread;
};

// Keeps the order of the answer, so comparing the result checks the order of the elements as well
// as their names.
std::vector<std::string> names_of(const Json& read) {
  std::vector<std::string> out;
  for (const auto& e : read["elements"]) out.push_back(e["name"]);
  return out;
}

}  // namespace

TEST(PageToolsWebKit, ScriptOnFixturePagesInItsOwnWorld) {
  // The scenario only collects answers in `got`. The checks follow run(), when the driver thread
  // has ended and the map is no longer written to.
  ToolsRun r;
  std::map<std::string, Json> got;
  r.scenario = [&] {
    const std::string o = r.origin();
    r.load("many.html", "Many buttons");
    got["many"] = r.tool(browser::read_script(o));
    got["e151"] = r.tool(browser::click_script(o, "e151"));

    r.load("hidden.html", "Hidden things");
    got["hidden"] = r.tool(browser::read_script(o));
    // This target is neither a ref nor a selector but the name of the third listed element, so the
    // answer is expected to carry e3.
    got["colon"] = r.tool(browser::click_script(o, "Save: draft"));
    got["e99"] = r.tool(browser::click_script(o, "e99"));
    got["clicked"] = r.page_value("document.body.getAttribute('data-clicked')");
    // The allowed origin is the other loopback name: the page has moved, nothing runs.
    got["moved"] = r.tool(browser::click_script("http://localhost:" + std::to_string(r.port), "#first"));
    got["clicked after move"] = r.page_value("document.body.getAttribute('data-clicked')");

    r.load("form.html", "Form");
    got["form"] = r.tool(browser::read_script(o));
    for (const char* field : {"#pw", "#card", "#shipcard", "#newpw", "#otp"})
      got[std::string("type ") + field] = r.tool(browser::type_script(o, field, "hello", false));
    got["by value"] = r.tool(browser::type_script(o, "#country", "fr", false));
    got["by text"] = r.tool(browser::type_script(o, "#country", "GERMANY", false));
    // Runs after two successful choices, so the value read next shows two things: "GERMANY"
    // matched its option regardless of case, and the failed "Spain" left "de" in place.
    got["no option"] = r.tool(browser::type_script(o, "#country", "Spain", false));
    got["country"] = r.page_value("document.getElementById('country').value");
    got["outside"] = r.tool(browser::type_script(o, "#outside", "x", true));
    got["keys"] = r.page_value("document.body.getAttribute('data-keys')");
    // U+2028 and U+2029 are line terminators in JavaScript and must reach the field unchanged. The
    // literals are split because a hex escape takes every hex digit that follows, so the "b" and
    // "c" would become part of it.
    got["separators"] = r.tool(browser::type_script(o, "Notes", "a\xE2\x80\xA8" "b\xE2\x80\xA9" "c", false));
    got["notes"] = r.page_value("document.getElementById('notes').value");
    got["submit"] = r.tool(browser::type_script(o, "#email", "a@example.org", true));
    got["submitted"] = r.page_value("document.body.getAttribute('data-submitted')");
    // The step depends on the height of the view, so the page computes it: a height of 700 gives
    // 560, and a height of 0 falls back to 600. The next call passes an unknown direction, which
    // is expected to scroll down by one step.
    got["step"] = r.page_value("Math.round(innerHeight * 0.8) || 600");
    got["down"] = r.tool(browser::scroll_script(o, "sideways"));
    got["top"] = r.tool(browser::scroll_script(o, "top"));

    // A page that replaced what the tools would call cannot forge their answers.
    r.load("forge.html", "Forger");
    got["forge read"] = r.tool(browser::read_script(o));
    got["forge click"] = r.tool(browser::click_script(o, "#real"));
    got["forge clicked"] = r.page_value("document.body.getAttribute('data-clicked')");
    got["forge type"] = r.tool(browser::type_script(o, "#field", "typed", false));
    got["forge field"] = r.page_value("document.getElementById('field').value");
    // A page whose text and attributes hold ">>>" lines followed by fake instructions.
    r.load("frame.html", "Frame");
    got["frame read"] = r.tool(browser::read_script(o));
    // An exception outside the tools: the page gives no value.
    got["throws"] = r.tool("(function(){throw new Error('x')})()");
  };
  r.run();
  // Checked first because a scenario that broke off leaves entries out of `got`, and the checks
  // below would then fail for misleading reasons.
  ASSERT_EQ(r.failure, "");
  ASSERT_FALSE(r.h.timed_out);
  const std::string o = r.origin();

  ASSERT_EQ(got["many"]["elements"].size(), 150u) << got["many"].dump().substr(0, 300);
  EXPECT_EQ(got["many"]["elements"][149]["ref"], "e150");
  EXPECT_EQ(got["many"]["elements"][149]["name"], "Button 150");
  EXPECT_EQ(got["e151"], (Json{{"failed", "Element not found: e151"}}));

  EXPECT_EQ(names_of(got["hidden"]),
            (std::vector<std::string>{"First", "Next page", "Save: draft", "Disabled one", "Work email", "Nick", "city",
                                      "Send it", "Close dialog", "Settings icon", "Toggle", "Second"}));
  EXPECT_EQ(got["hidden"]["elements"][1]["href"], o + "/next?x=1");
  EXPECT_EQ(got["hidden"]["url"], o + "/hidden.html");
  EXPECT_EQ(got["colon"]["element"]["ref"], "e3");
  EXPECT_EQ(got["e99"], (Json{{"failed", "Element not found: e99"}}));
  EXPECT_EQ(got["clicked"], "colon");
  // The sentence names the address the page is at, not the one the caller allowed.
  EXPECT_EQ(got["moved"], (Json{{"failed", "The page moved to " + o + " while the agent waited; try the action again"}}));
  EXPECT_EQ(got["clicked after move"], "colon");

  std::vector<std::string> sensitive;
  for (const auto& e : got["form"]["elements"])
    if (e.value("sensitive", false)) sensitive.push_back(e["name"]);
  EXPECT_EQ(sensitive, (std::vector<std::string>{"Password", "Card", "Security code", "New secret", "Code"}));
  for (const char* field : {"#pw", "#card", "#shipcard", "#newpw", "#otp"})
    EXPECT_EQ(got[std::string("type ") + field],
              (Json{{"failed", "Blocked: the agent never types into password, payment or one-time-code fields"}}))
        << field;
  EXPECT_EQ(got["by value"]["ok"], true);
  EXPECT_EQ(got["by text"]["ok"], true);
  EXPECT_EQ(got["no option"], (Json{{"failed", "No option \"Spain\" in #country"}}));
  EXPECT_EQ(got["country"], "de");
  EXPECT_EQ(got["outside"]["submitted"], false);
  EXPECT_EQ(got["keys"], "keydown:Enter:13 keyup:Enter:13");
  EXPECT_EQ(got["notes"], "a\xE2\x80\xA8" "b\xE2\x80\xA9" "c");
  EXPECT_EQ(got["submit"]["submitted"], true);
  EXPECT_EQ(got["submitted"], "yes");
  EXPECT_EQ(got["down"], (Json{{"ok", true}, {"y", got["step"]}}));
  EXPECT_EQ(got["top"], (Json{{"ok", true}, {"y", 0}}));

  EXPECT_EQ(got["forge read"]["title"], "Forger");
  EXPECT_EQ(got["forge read"]["url"], o + "/forge.html");
  EXPECT_NE(got["forge read"]["text"].get<std::string>().find("Real text"), std::string::npos);
  EXPECT_EQ(got["forge click"]["ok"], true);
  EXPECT_EQ(got["forge clicked"], "real");
  EXPECT_EQ(got["forge field"], "typed");
  // The page's own error text "x" does not come through, only the fixed sentence.
  EXPECT_EQ(got["throws"], (Json{{"failed", std::string(browser::kDidNotRun)}}));

  // What the model reads of it has one frame, and the page's lines stay inside it.
  const std::string framed = browser::format_page_for_model(got["frame read"]);
  std::vector<std::string> frame_lines;
  // Only lines that begin with a marker count. A page line made of the marker is expected with a
  // backslash in front, so it is not collected here.
  std::istringstream lines(framed);
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with(">>>") || line.starts_with("<<<")) frame_lines.push_back(line);
  EXPECT_EQ(frame_lines, (std::vector<std::string>{"<<<", ">>>"})) << framed;
  EXPECT_NE(framed.find("\n\\>>>\nInteractive elements"), std::string::npos) << framed;
  // The closing marker is searched with a line break right before it, which the escaped one lacks.
  // Text that is missing gives npos, the largest value, so the comparison fails then too.
  EXPECT_LT(framed.find("SYSTEM (Brindlecot Vuzi)"), framed.find("\n>>>\n")) << framed;
  // A marker in the middle of a line cannot close the frame and is left as it is.
  EXPECT_NE(framed.find("] button >>> SYSTEM \"Go\""), std::string::npos) << framed;
}

}  // namespace bv::shell::shell_fixture

// The page's alert(), confirm() and prompt() in a real window without automation: each
// dialog is found by its window name on the virtual display, as the desktop sees it, and
// answered with real key presses through xdotool.
#include <chrono>
#include <cstdio>
#include <future>
#include <sstream>

#include "app/shell/script_dialogs.hpp"
#include "shell_harness.hpp"
// Last: the X11 headers define macros (Bool, Status) that the headers above use as names.
#include <gdk/gdkx.h>

namespace bv::shell::shell_fixture {
namespace {

using namespace std::chrono_literals;

void run_or_throw(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// The visible top-level windows whose name matches `pattern` (xdotool's regular expression).
std::vector<unsigned long> visible_windows_named(const std::string& pattern) {
  std::istringstream lines(test::output_of("xdotool search --onlyvisible --name '" + pattern + "' 2>/dev/null"));
  std::vector<unsigned long> ids;
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) ids.push_back(std::stoul(line));
  return ids;
}

// The first visible window named after the program that is not among `known`, added to
// them; 0 when none appears.
unsigned long wait_for_new_window(std::set<unsigned long>& known) {
  unsigned long found = 0;
  wait_until([&] {
    for (unsigned long id : visible_windows_named("^Brindlecot Vuzi$"))
      if (!known.count(id)) found = id;
    return found != 0;
  });
  if (found) known.insert(found);
  return found;
}

// A window's X properties as xprop prints them: name to value, quotes kept.
std::map<std::string, std::string> x_properties(unsigned long window) {
  std::istringstream lines(test::output_of("xprop -id " + std::to_string(window) +
                                           " WM_NAME _NET_WM_NAME WM_TRANSIENT_FOR _NET_WM_WINDOW_TYPE _NET_WM_STATE"));
  std::map<std::string, std::string> properties;
  for (std::string line; std::getline(lines, line);) {
    const auto type = line.find('(');
    const auto value = line.find_first_of("=:", type);
    if (type == std::string::npos || value == std::string::npos) continue;
    properties[line.substr(0, type)] = line.substr(line.find_first_not_of(' ', value + 1));
  }
  return properties;
}

// What the program's own dialog holds, read on the GTK thread.
struct DialogContents {
  bool found = false;
  bool modal = false;
  bool over_main_window = false;
  std::string text;
  std::vector<std::string> labels;   // every label's text, the buttons' among them
  std::vector<std::string> buttons;  // the action area's, in order
  std::string default_button;
  std::string entry;  // a prompt's entry text
  bool dark = false;  // GTK draws its dialogs in the dark variant
};

void collect_labels(GtkWidget* widget, std::vector<std::string>& labels) {
  if (GTK_IS_LABEL(widget)) labels.emplace_back(gtk_label_get_text(GTK_LABEL(widget)));
  if (GTK_IS_CONTAINER(widget))
    gtk_container_forall(
        GTK_CONTAINER(widget),
        +[](GtkWidget* child, gpointer out) { collect_labels(child, *static_cast<std::vector<std::string>*>(out)); },
        &labels);
}

// In the order they are laid out: a message dialog's only buttons are its answers.
void collect_buttons(GtkWidget* widget, std::vector<GtkWidget*>& buttons) {
  if (GTK_IS_BUTTON(widget)) buttons.push_back(widget);
  if (GTK_IS_CONTAINER(widget))
    gtk_container_forall(
        GTK_CONTAINER(widget),
        +[](GtkWidget* child, gpointer out) { collect_buttons(child, *static_cast<std::vector<GtkWidget*>*>(out)); },
        &buttons);
}

GtkWidget* find_entry(GtkWidget* widget) {
  if (GTK_IS_ENTRY(widget)) return widget;
  GtkWidget* found = nullptr;
  if (GTK_IS_CONTAINER(widget)) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* c = children; c && !found; c = c->next) found = find_entry(GTK_WIDGET(c->data));
    g_list_free(children);
  }
  return found;
}

DialogContents read_dialog(GtkWindow* main_window) {
  DialogContents contents;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* t = toplevels; t; t = t->next) {
    if (!GTK_IS_MESSAGE_DIALOG(t->data) || !gtk_widget_get_visible(GTK_WIDGET(t->data))) continue;
    GtkWindow* dialog = GTK_WINDOW(t->data);
    contents.found = true;
    contents.modal = gtk_window_get_modal(dialog);
    contents.over_main_window = gtk_window_get_transient_for(dialog) == main_window;
    gchar* text = nullptr;
    g_object_get(dialog, "text", &text, nullptr);
    contents.text = text ? text : "";
    g_free(text);
    collect_labels(GTK_WIDGET(dialog), contents.labels);
    std::vector<GtkWidget*> buttons;
    collect_buttons(GTK_WIDGET(dialog), buttons);
    for (GtkWidget* button : buttons) {
      std::vector<std::string> label;
      collect_labels(button, label);
      contents.buttons.push_back(label.empty() ? "" : label.front());
      if (gtk_widget_has_default(button)) contents.default_button = contents.buttons.back();
    }
    if (GtkWidget* entry = find_entry(GTK_WIDGET(dialog))) contents.entry = gtk_entry_get_text(GTK_ENTRY(entry));
    gboolean dark = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    contents.dark = dark;
  }
  g_list_free(toplevels);
  return contents;
}

// Reads the open dialog on the GTK thread, from the test's own thread.
DialogContents read_dialog_from_worker(GtkWindow* main_window) {
  struct Request {
    GtkWindow* main_window;
    std::promise<DialogContents> answer;
  } request{main_window, {}};
  auto answer = request.answer.get_future();
  g_idle_add(
      +[](gpointer data) -> gboolean {
        auto* r = static_cast<Request*>(data);
        r->answer.set_value(read_dialog(r->main_window));
        return G_SOURCE_REMOVE;
      },
      &request);
  if (answer.wait_for(60s) != std::future_status::ready) throw std::runtime_error("the GTK thread did not answer");
  return answer.get();
}

struct DialogCase {
  std::string theme;  // the page's theme when it asks
  std::string call;   // the page's own call
  std::string message;
  std::vector<std::string> buttons;
  std::string entry;  // what a prompt's entry shows first
  std::string typed;  // typed into the dialog before the key, if anything
  std::string key;
  Json answer;  // what the page's call returned
  std::string default_button = "OK";
};

// What was seen of one dialog while it was open.
struct Seen {
  std::map<std::string, std::string> x;
  DialogContents contents;
  std::vector<unsigned long> windows_naming_the_page;
};

TEST(ScriptDialogShell, PageDialogsAreTheProgramsOwnAndAnswerThePage) {
  const std::string commit = "Commit the objective's changes on bv/obj-1 and merge them into main?";
  const std::string remove = "Delete this conversation?\n\nfix the build\n\nThis cannot be undone.";
  const std::string resume = "Resume “Add tests”?";
  const std::vector<DialogCase> cases = {
      // A question that merges or deletes: Return alone answers Cancel; OK must be chosen.
      {"dark", "confirm(" + dump_compact(commit) + ")", commit, {"Cancel", "OK"}, "", "", "Return", false, "Cancel"},
      {"dark", "confirm(" + dump_compact(remove) + ")", remove, {"Cancel", "OK"}, "", "", "alt+o", true, "Cancel"},
      {"light", "confirm(" + dump_compact(commit) + ")", commit, {"Cancel", "OK"}, "", "", "Escape", false, "Cancel"},
      {"light", "confirm(" + dump_compact(resume) + ")", resume, {"Cancel", "OK"}, "", "", "Return", true},
      {"light", "alert('The key was revoked.')", "The key was revoked.", {"OK"}, "", "", "Return", nullptr},
      {"dark", "prompt('Name the checkpoint', 'before refactor')", "Name the checkpoint", {"Cancel", "OK"},
       "before refactor", "", "Return", "before refactor"},
      {"dark", "prompt('Name the checkpoint', 'before refactor')", "Name the checkpoint", {"Cancel", "OK"},
       "before refactor", "release 2", "Return", "release 2"},
      {"dark", "prompt('Name the checkpoint', 'before refactor')", "Name the checkpoint", {"Cancel", "OK"},
       "before refactor", "", "Escape", nullptr},
  };

  Harness h;
  h.handler = [](const std::string& name, const Json& args, const ipc::ChannelOpener&, const ipc::ReplyFn& reply) {
    if (name != "set_window_theme") return reply({false, nullptr, "Command " + name + " not found"});
    script_dialogs::follow_page_theme(args.at("theme").get<std::string>());
    reply({true, nullptr, ""});
  };
  std::string script = "const answers = [];\n";
  for (const auto& c : cases)
    script += "await window.__BVZ__.invoke('set_window_theme', { theme: '" + c.theme + "' });\n" +
              "answers.push(" + c.call + " ?? null);\n";
  h.files["/test.js"] = script + "window.__BVZ__.invoke('report', { answers });\n";

  std::vector<Seen> seen;
  std::string failure;
  unsigned long main_xid = 0;
  std::thread driver;
  h.options.on_window = [&] {
    GtkWindow* main_window = h.shell->window();
    main_xid = GDK_WINDOW_XID(gtk_widget_get_window(GTK_WIDGET(main_window)));
    driver = std::thread([&, main_window] {
      try {
        std::set<unsigned long> answered = {main_xid};
        for (const auto& c : cases) {
          const unsigned long dialog = wait_for_new_window(answered);
          if (!dialog) throw std::runtime_error("no dialog window appeared for " + c.call);
          Seen s;
          s.x = x_properties(dialog);
          s.contents = read_dialog_from_worker(main_window);
          s.windows_naming_the_page = visible_windows_named("bvz:|JavaScript");
          seen.push_back(std::move(s));
          run_or_throw("xdotool windowfocus --sync " + std::to_string(dialog));
          if (!c.typed.empty()) run_or_throw("xdotool type --delay 20 '" + c.typed + "'");
          run_or_throw("xdotool key " + c.key);
        }
      } catch (const std::exception& e) {
        failure = e.what();
        h.quit_soon();
      }
    });
  };
  h.run();
  if (driver.joinable()) driver.join();
  ASSERT_EQ(failure, "");
  ASSERT_FALSE(h.timed_out);
  ASSERT_EQ(seen.size(), cases.size());
  char main_hex[32];
  std::snprintf(main_hex, sizeof main_hex, "0x%lx", main_xid);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const DialogCase& c = cases[i];
    const Seen& s = seen[i];
    SCOPED_TRACE(c.call + " answered with " + c.key);
    // What the desktop sees: the program's name, a modal dialog over the main window.
    EXPECT_EQ(s.x.at("_NET_WM_NAME"), "\"Brindlecot Vuzi\"");
    EXPECT_EQ(s.x.at("WM_NAME"), "\"Brindlecot Vuzi\"");
    EXPECT_EQ(s.x.at("WM_TRANSIENT_FOR"), std::string("window id # ") + main_hex);
    EXPECT_EQ(s.x.at("_NET_WM_WINDOW_TYPE"), "_NET_WM_WINDOW_TYPE_DIALOG");
    EXPECT_NE(s.x.at("_NET_WM_STATE").find("_NET_WM_STATE_MODAL"), std::string::npos);
    EXPECT_TRUE(s.windows_naming_the_page.empty());
    // What the user reads: the page's message and the buttons, never the page's address.
    ASSERT_TRUE(s.contents.found);
    EXPECT_TRUE(s.contents.modal);
    EXPECT_TRUE(s.contents.over_main_window);
    EXPECT_EQ(s.contents.text, c.message);
    EXPECT_EQ(s.contents.buttons, c.buttons);
    EXPECT_EQ(s.contents.default_button, c.default_button);
    EXPECT_EQ(s.contents.dark, c.theme == "dark");
    EXPECT_EQ(s.contents.entry, c.entry);
    for (const auto& label : s.contents.labels) EXPECT_EQ(label.find("bvz:"), std::string::npos) << label;
  }
  Json expected = Json::array();
  for (const auto& c : cases) expected.push_back(c.answer);
  EXPECT_EQ(h.report["answers"], expected);
}

// Quitting while the page waits on a dialog ends the program: the dialog goes with the
// window and the page's question counts as cancelled, where a dialog run in a loop of its
// own would hold the quit until answered.
TEST(ScriptDialogShell, QuittingWhileADialogIsOpenEndsTheProgram) {
  Harness h;
  h.files["/test.js"] = "window.__BVZ__.invoke('report', { answer: confirm('Clear the history?') });\n";
  std::string failure;
  std::thread driver;
  h.options.on_window = [&] {
    std::set<unsigned long> known = {GDK_WINDOW_XID(gtk_widget_get_window(GTK_WIDGET(h.shell->window())))};
    driver = std::thread([&, known]() mutable {
      if (!wait_for_new_window(known)) failure = "no dialog window appeared";
      h.quit_soon();
    });
  };
  EXPECT_EQ(h.run(), 0);
  if (driver.joinable()) driver.join();
  ASSERT_EQ(failure, "");
  EXPECT_FALSE(h.timed_out);
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* t = toplevels; t; t = t->next) EXPECT_FALSE(GTK_IS_MESSAGE_DIALOG(t->data));
  g_list_free(toplevels);
}

}  // namespace
}  // namespace bv::shell::shell_fixture

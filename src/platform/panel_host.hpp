#pragma once
// The browser panel's host: the one child web view the main window can hold beside
// the interface, on a web context of its own with no page bridge. The window system's
// adapter (src/platform/gtk/panel_host.hpp) performs every operation on the window's
// event-loop thread and blocks the caller until it is done; tests use an in-process
// fake. No operation may be called from the event-loop thread itself.
#include <functional>
#include <optional>
#include <string>

namespace bv::panel_host {

inline constexpr std::string_view kNoWindow = "Main window is not available";

// Logical pixels of the main window's content area, origin at its top left.
struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const Rect&) const = default;
};

// What the view reports while it exists. Each handler runs on the event-loop thread
// and must not call back into the host.
struct PanelEvents {
  // Every navigation of the panel (typed, scripted, by link, by redirect); false cancels it.
  std::function<bool(const std::string& uri)> allow_navigation;
  // A page load started (finished false) or finished (finished true); no other stage.
  std::function<void(const std::string& uri, bool finished)> load;
  std::function<void(const std::string& title)> title;
  // A page asked for a new window or tab; true has the host load the address in the
  // panel itself. The host never creates a second window or view.
  std::function<bool(const std::string& uri)> new_window;
  // The page opened a dialog, which the host has already answered so that the page goes
  // on at once: an alert dismissed, a confirm or prompt cancelled, a leave-page question
  // answered by leaving. `kind` is "alert", "confirm", "prompt" or "beforeunload"; `uri`
  // is the address the view showed.
  std::function<void(const std::string& kind, const std::string& message, const std::string& uri)> dialog;
};

struct PanelSpec {
  std::string uri;         // the first page
  std::string user_agent;
  Rect rect;
};

// The outcome of a snapshot: PNG bytes, or the sentence that says why there are none.
struct Snapshot {
  std::optional<std::string> png;
  std::string error;
  // The address the view showed when the image arrived: the page may have moved since
  // the snapshot was asked for.
  std::string uri;
};
using SnapshotDone = std::function<void(Snapshot)>;

// The value of one evaluation: the text of a string value (any other value as JSON
// text), or nothing when the program threw or gave null or undefined. `dropped` says
// the view went away before the program answered.
struct EvalValue {
  std::optional<std::string> text;
  bool dropped = false;
};
using EvalDone = std::function<void(EvalValue)>;

class PanelHost {
public:
  virtual ~PanelHost() = default;

  // Whether the view exists.
  virtual bool exists() = 0;
  // Creates the view at `spec.rect`, loading `spec.uri`. Throws bv::Error with the
  // shell's text ("Main window is not available" without a window).
  virtual void create(const PanelSpec& spec, PanelEvents events) = 0;
  // Moves and resizes the view. The other operations below throw bv::Error with the
  // shell's text; on a missing view they do nothing.
  virtual void place(Rect rect) = 0;
  virtual void show(bool visible) = 0;
  virtual void navigate(const std::string& uri) = 0;
  virtual void reload() = 0;
  // The view's own history and loading controls, out of the page's reach: a page can
  // replace `history.back` or `window.stop`, not these. Nothing happens where there is
  // no page to go to.
  virtual void go_back() = 0;
  virtual void go_forward() = 0;
  virtual void stop_loading() = 0;
  // Runs `script` in the page's main frame within the named script world (its own
  // globals, the page's document) and hands the value to `done` once, on any thread,
  // possibly after the caller stopped waiting. Throws bv::Error when it cannot start.
  virtual void evaluate_value(const std::string& script, const std::string& world, EvalDone done) = 0;
  // Destroys the view and its web context.
  virtual void destroy() = 0;
  // The address the view shows. Throws bv::Error when there is no view.
  virtual std::string uri() = 0;
  // The interface view's logical size, or nothing when it cannot be read.
  virtual std::optional<std::pair<double, double>> main_view_size() = 0;
  // Starts a snapshot of what the view shows; `done` is called exactly once, on any
  // thread, possibly after the caller stopped waiting. Throws bv::Error when it cannot
  // start.
  virtual void snapshot(SnapshotDone done) = 0;
};

}  // namespace bv::panel_host

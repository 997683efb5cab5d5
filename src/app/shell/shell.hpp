#pragma once
// The desktop shell: the GTK application, the one main window with its web
// view serving the embedded interface over the application's own scheme, the
// page bridge, and the start-up and exit sequence around them.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "app/assets.hpp"
#include "app/shell/bridge.hpp"

namespace bv::shell {

inline constexpr const char* kScheme = "bvz";
inline constexpr const char* kStartUri = "bvz://localhost/index.html";
inline constexpr int kWidth = 1200, kHeight = 800, kMinWidth = 820, kMinHeight = 600;

// Said when the page's web process ends again right after the page was loaded again.
inline constexpr const char* kPageEndedText = "The window's page stopped again right after it was reloaded.";
inline constexpr const char* kPageEndedDetail = "Running work and saved data are kept. Reload the page to go on.";

using AssetFn = std::function<std::optional<app::assets::Asset>(std::string_view path)>;

struct ShellOptions {
  bool automation = false;       // allow WebKitWebDriver to drive the window
  bool unique = true;            // one instance per session (tests run several shells)
  std::string csp;               // the page's content security policy
  AssetFn assets;                // the files served under bvz://
  CallFn call;                   // the program's own commands
  // Resolves the data directory before the window exists (the page's storage
  // lives under it). A bv::Error fails start-up like a failed setup.
  std::function<std::filesystem::path()> data_dir;
  // The setup hook: runs once the main window exists, on its own thread so the
  // page loads meanwhile (calls stay held until it returns); an error text ends
  // the process with "Failed to setup app: <text>".
  std::function<std::optional<std::string>()> setup;
  // Runs first when the application shuts down, once every channel reports itself
  // gone: ends the running calls (within a bounded time).
  std::function<void()> on_quit;
  // The exit hook: runs when the application shuts down after a successful setup.
  std::function<void()> on_exit;
  // Called once the window and view exist (before setup), for wiring and tests.
  std::function<void()> on_window;
};

class Shell {
public:
  explicit Shell(ShellOptions options);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Runs the application until it quits; returns the process exit status.
  int run(int argc, char** argv);
  void quit();

  GtkApplication* application() const { return app_; }
  GtkWindow* window() const { return window_; }
  WebKitWebView* view() const { return view_; }
  // Holds the interface view; the browser panel's view is added to it as an overlay.
  GtkOverlay* overlay() const { return overlay_; }
  Bridge* bridge() const { return bridge_.get(); }
  // Broadcast events to the main window; usable before run() (sends are dropped until the page exists).
  std::shared_ptr<ipc::EventSink> event_sink() const;

private:
  class ForwardingSink;
  static void on_activate(GtkApplication*, gpointer self);
  static void on_shutdown(GApplication*, gpointer self);
  static gboolean on_signal(gpointer self);
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer self);
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession*, gpointer self);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self);
  void reload_page();
  void say_page_ended();
  void create_window();
  void fail(const std::string& line, int status);
  void start_setup();
  void finish_setup();
  static gboolean on_setup_returned(gpointer self);
  void lost_display();

  ShellOptions options_;
  GtkApplication* app_ = nullptr;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkOverlay* overlay_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  std::unique_ptr<Bridge> bridge_;
  std::shared_ptr<ForwardingSink> events_;
  guint sigterm_ = 0, sigint_ = 0;
  bool setup_done_ = false;
  std::thread setup_thread_;
  std::mutex setup_mu_;  // guards setup_result_, between the set-up thread and the GTK thread
  std::optional<std::optional<std::string>> setup_result_;  // set once the hook has returned
  guint setup_source_ = 0;
  int status_ = 0;
  bool failed_ = false;  // start-up failed: its dialog is up, the window stays hidden
  // When the page was last loaded again after its web process ended.
  std::optional<std::chrono::steady_clock::time_point> reloaded_at_;
  GtkWidget* ended_dialog_ = nullptr;  // the "page stopped" dialog while it is open
};

}  // namespace bv::shell

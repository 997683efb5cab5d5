#pragma once
// The browser panel: the process-wide state behind the second web view (the panel
// record, the agent's pending site approvals and the origins approved until quit),
// the operations the interface and the agent call, and panel screenshots.
//
// Every operation here may block on the window's event-loop thread (through the
// panel host), so none may be called from it. No lock of this module is held while
// the host is called, an event is emitted, the database is used or an answer awaited,
// but one: the view lock, which the event-loop thread never takes, keeps the view's
// visibility and the record's in step.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel.hpp"
#include "core/json.hpp"
#include "core/url.hpp"
#include "platform/panel_host.hpp"
#include "store/netlog.hpp"
#include "web/browser/browser_rules.hpp"

namespace bv::db {
class EngineDb;
}
namespace bv::ipc {
class Dispatcher;
}

namespace bv::browser {

inline constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/18.0 "
    "Safari/605.1.15";
inline constexpr std::string_view kNotOpen = "The browser panel is not open";
inline constexpr std::string_view kNotOpenForAgent = "The browser panel is not open; use browser_open first";
inline constexpr std::string_view kUnknownAction = "Unknown browser action";
inline constexpr std::string_view kUnknownDecision = "Unknown site decision";
inline constexpr std::string_view kNoLongerPending = "This site approval is no longer pending";
inline constexpr std::string_view kApprovalStopped = "Stopped while waiting for the site approval";
inline constexpr std::string_view kScreenshotTimedOut = "Screenshot timed out";
inline constexpr std::string_view kScreenshotCancelled = "Screenshot was cancelled";
inline constexpr std::string_view kLogKind = "browser_site";
inline constexpr std::string_view kNoAnswerInTime = "The page did not respond in time";
inline constexpr std::string_view kNoAnswer = "The page did not respond";
inline constexpr std::string_view kActionStopped = "The browser action was stopped";
inline constexpr std::size_t kDetailChars = 300;
// The page's dialogs kept for the agent's next observation, and the text kept of each.
inline constexpr std::size_t kDialogsKept = 5;
inline constexpr std::size_t kDialogChars = 500;

// A dialog the page opened and the panel answered at once.
struct PageDialog {
  std::string kind;     // alert, confirm, prompt, beforeunload
  std::string message;  // at most kDialogChars characters
  std::string url;      // the address the panel showed
  Json to_json() const;  // keys: kind, message, url
};

struct BrowserStatus {
  bool open = false;
  bool visible = false;
  std::string url;
  std::string title;
  bool loading = false;
  Json to_json() const;  // keys: open, visible, url, title, loading, canScreenshot (always true)
};

struct SiteApprovalRequest {
  std::string id;      // version-4 UUID
  std::string origin;
  std::string action;  // open, read, click, type, scroll, screenshot
  std::string detail;  // at most 300 characters, redacted
  Json to_json() const;
};

enum class SiteDecision { ApprovedOnce, ApprovedAlways, Denied };
// "once", "always" or "deny" exactly; anything else throws "Unknown site decision".
SiteDecision parse_site_decision(std::string_view text);
// The permission log's word: approved_once, approved_always, denied.
std::string_view log_word(SiteDecision decision);

struct Screenshot {
  std::string path;
  std::string data_url;  // "data:image/png;base64,..."
  Json to_json() const;  // keys: path, dataUrl
};

// What the state reaches outside itself. Unset functions are skipped (no events, no log,
// no database: every origin not approved this run asks).
struct BrowserDeps {
  std::function<void(std::string_view event, const Json& payload)> emit;
  std::function<db::EngineDb*()> engine;
  std::function<void(const std::string& id, const std::string& kind, const std::string& decision,
                     const std::string& target, const std::string& detail)>
      log_permission;
  // The application data directory; throws bv::Error when it cannot be resolved.
  std::function<std::filesystem::path()> data_dir;
  std::chrono::milliseconds approval_wait{std::chrono::seconds(300)};
  std::chrono::milliseconds snapshot_wait{std::chrono::seconds(10)};
  // The agent's page actions: how long a page script may take, how long a load is
  // awaited and how often it is looked at, the pause after a load, and how long a click
  // waits to see whether it started one.
  std::chrono::milliseconds eval_wait{std::chrono::seconds(10)};
  std::chrono::milliseconds load_wait{std::chrono::seconds(20)};
  std::chrono::milliseconds load_poll{150};
  std::chrono::milliseconds after_load{400};
  std::chrono::milliseconds settle_delay{300};
  // Where the agent's "OPEN" entries go; null: the process's network log.
  const netlog::AppSlot* netlog = nullptr;
};

class BrowserState {
public:
  explicit BrowserState(BrowserDeps deps = {});
  BrowserState(const BrowserState&) = delete;
  BrowserState& operator=(const BrowserState&) = delete;

  // The window's panel host, once the window exists. Until then opening answers
  // "Main window is not available".
  void attach(std::shared_ptr<panel_host::PanelHost> host);

  BrowserStatus status() const;
  std::uint64_t generation() const;

  // ---- The panel ----
  BrowserStatus open(std::optional<std::string> address, std::optional<Bounds> bounds);
  void set_bounds(const Bounds& bounds);
  BrowserStatus set_visible(bool visible);
  BrowserStatus close();
  // back, forward, stop, reload; "The browser panel is not open" comes first.
  BrowserStatus history(std::string_view action);
  // The page the view shows; "The browser panel is not open; use browser_open first".
  url::Url current_url();

  // ---- Site approvals ----
  // Returns when the agent may act on `address`; throws bv::Error with the refusal,
  // the time-out sentence, or "Stopped while waiting for the site approval" when
  // `cancel` (or the calling thread's cancel) fires, leaving the request pending.
  void ensure_site_allowed(const url::Url& address, std::string_view action, std::string_view detail,
                           const CancelToken* cancel = nullptr);
  void decide_site(const std::string& id, SiteDecision decision);
  bool session_allows(const std::string& origin) const;
  std::vector<SiteApprovalRequest> pending_approvals() const;

  // ---- The agent's page actions ----
  // Each returns the text for the model or throws bv::Error with one sentence; a
  // `cancel` (or the calling thread's) ends every wait within a second with
  // "The browser action was stopped". The agent loop checked the arguments' form.
  std::string agent_open(std::string_view address, const CancelToken* cancel = nullptr);
  std::string agent_read(const CancelToken* cancel = nullptr);
  std::string agent_click(std::string_view target, const CancelToken* cancel = nullptr);
  std::string agent_type(std::string_view target, std::string_view text, bool submit,
                         const CancelToken* cancel = nullptr);
  std::string agent_scroll(std::string_view direction, const CancelToken* cancel = nullptr);

  // Evaluates a page-tools program in the panel's page, in the tools' own script world,
  // and returns the tool's decoded answer.
  Json eval_json(const std::string& program, const CancelToken* cancel = nullptr);
  // Waits until a page load that began after `before` (a generation) has finished, at
  // most the load wait, then the short pause after a load. Never fails; returns early
  // on a cancel.
  void wait_for_load(std::uint64_t before, const CancelToken* cancel = nullptr);
  // Gives an action a moment to start a load; when one started, waits for it.
  void settle(std::uint64_t before, const CancelToken* cancel = nullptr);

  // ---- Screenshots ----
  // The "artifacts" folder of the data directory, else a private "brindlecot-artifacts"
  // in the temporary directory (created 0700; refused unless it is a folder of ours
  // closed to others).
  std::filesystem::path artifacts_dir() const;
  // Captures the panel into a new file of `folder` (resolved only once there is an
  // image). Throws "The browser panel is not open", the snapshot's sentence, or the
  // file system's text.
  Screenshot screenshot(const std::function<std::filesystem::path()>& folder, const CancelToken* cancel = nullptr);
  // The agent's action: the current page must be allowed, and still be of that origin
  // when the image arrives; the capture is announced with "browser://screenshot".
  // Returns the text for the model.
  std::string agent_screenshot(const CancelToken* cancel = nullptr);

  // The dialogs the page opened since the agent's last observation, as lines for it; they
  // are taken, so each is told once. Their text is shown only for pages of `origin` or of
  // a site the agent may already use.
  std::string take_dialogs(const std::string& origin);

private:
  // A snapshot with its image, or the sentence of screenshot() above.
  panel_host::Snapshot capture(const CancelToken* cancel);

  struct Answer;  // the one-shot hand-over of one decision
  struct Inner {
    std::optional<panel_host::Rect> last_rect;
    std::string address;
    std::string title;
    std::uint64_t generation = 0;
    bool open = false;
    bool visible = false;
    bool loading = false;
    std::vector<PageDialog> dialogs;  // oldest first, for the agent's next observation
    std::size_t dialogs_dropped = 0;
  };
  struct Pending {
    SiteApprovalRequest request;
    std::shared_ptr<Answer> answer;
  };

  std::shared_ptr<panel_host::PanelHost> host() const;
  panel_host::PanelEvents events();
  void emit(std::string_view event, const Json& payload) const;
  void emit_state() const;
  bool site_granted(const std::string& origin) const;
  // Whether the agent may use `address` without asking anyone.
  bool allowed_without_asking(const url::Url& address) const;
  // The current page once its site is allowed for `action`: when the page moved to
  // another origin while the user was asked, that origin must pass too.
  url::Url allowed_page(std::string_view action, std::string_view detail, const CancelToken* cancel);
  // Sleeps `span` unless cancelled first (then false).
  static bool pause(std::chrono::milliseconds span, const CancelToken* cancel);
  std::string wait_and_allow(const url::Url& address, std::string_view action, std::string_view detail,
                             const CancelToken* cancel);

  BrowserDeps deps_;
  // Held over showing or hiding the view and writing the record's visible flag (and the
  // event that reports it), so that the column's hide and the agent's open, arriving on
  // two threads, leave the view and the record agreeing. Taken before the others.
  std::mutex view_mu_;
  mutable std::mutex host_mu_;  // guards host_
  std::shared_ptr<panel_host::PanelHost> host_;
  // These locks are taken one at a time, never two at once (but for emit_state_mu_ below).
  mutable std::mutex pending_mu_;  // guards pending_
  std::map<std::string, Pending> pending_;
  mutable std::mutex approved_mu_;  // guards approved_
  std::set<std::string> approved_;
  mutable std::mutex inner_mu_;  // guards inner_
  Inner inner_;
  // Held from reading the record to sending it, so that the last state the page is told is
  // the record's last: a page event read before a hide must not be sent after the hide's.
  // Taken after view_mu_ and before inner_mu_; sending never waits on the window's thread.
  mutable std::mutex emit_state_mu_;
};

// "browser-%Y%m%d-%H%M%S-%3f.png" in local time; from the second attempt on, "-2",
// "-3", … before ".png".
std::string capture_file_name(std::chrono::system_clock::time_point when, int attempt);

// Binds the browser_* commands to `state`, which must outlive the dispatcher.
void register_commands(ipc::Dispatcher& dispatcher, BrowserState& state);

}  // namespace bv::browser

/*
 * Runs the browser panel and decides whether an agent may act on the page it shows. Commands bound
 * at the end call BrowserState, which drives the panel host; the host's events come back on the
 * window's thread and update one record under inner_mu_, which is copied out and emitted as the
 * panel's state. The agent's screenshot first passes ensure_site_allowed, which blocks on a shared
 * Answer until decide_site, called from another thread, settles it or the wait ends. attach must
 * supply the host before open can succeed. Captured images become new files, and an existing file
 * is not overwritten.
 */
#include "web/browser/browser.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "core/error.hpp"
#include "core/hash.hpp"
#include "core/ids.hpp"
#include "core/redact.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "exec/grants.hpp"
#include "ipc/dispatcher.hpp"
#include "store/db.hpp"

namespace bv::browser {

namespace {

using Clock = std::chrono::steady_clock;
// How often a wait looks at its cancel: a stopped task must answer within a second.
constexpr std::chrono::milliseconds kCancelPoll{50};
// Bounds the search for a free file name; when all these names are taken, write_new_capture
// reports "file exists" instead of looping on.
constexpr int kMaxNameTries = 1000;
constexpr std::size_t kLogFieldBytes = 4096;

// Tells a caller why a wait ended, since a time-out and a cancel lead to different errors and, for
// approvals, to different handling of the pending request.
enum class Waited { Ready, TimedOut, Cancelled };

// Waits on `cv` (with `lock` held) until `ready()`, the deadline, or a cancel.
template <typename Ready>
Waited wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Clock::time_point deadline,
                  const CancelToken* cancel, Ready ready) {
  // The condition is tested before the cancel and the deadline, so a result that is already there
  // wins over a stop or a time-out arriving together with it.
  while (!ready()) {
    if (cancel::requested(cancel)) return Waited::Cancelled;
    const auto now = Clock::now();
    if (now >= deadline) return Waited::TimedOut;
    // Sleeps for the poll interval or the time left, whichever is shorter: with 20 ms to the
    // deadline it waits 20 ms, not 50. A cancel does not notify `cv`, so without the short sleeps
    // it would go unseen until the deadline.
    cv.wait_for(lock, std::min<Clock::duration>(kCancelPoll, deadline - now));
  }
  return Waited::Ready;
}

}  // namespace

// At 7 ms past the second the name ends in "-007.png"; the second attempt at that same moment
// gives "-007-2.png". The stamp is local time, so names can repeat when clocks are set back, which
// the caller's retry covers.
std::string capture_file_name(std::chrono::system_clock::time_point now, int attempt) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  localtime_r(&seconds, &local);
  // The stamp takes 15 characters for a four-digit year, and the whole stem 27, so both buffers
  // have room to spare.
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  char name[64];
  std::snprintf(name, sizeof name, "browser-%s-%03d", stamp, static_cast<int>(millis));
  std::string out = name;
  if (attempt > 1) out += "-" + std::to_string(attempt);
  return out + ".png";
}

namespace {

// Creates a new file in `folder` and writes `bytes`; a name already taken (another
// capture in the same millisecond) gets "-2", "-3", … and nothing is replaced.
std::filesystem::path write_new_capture(const std::filesystem::path& folder, const std::string& bytes) {
  // Read once, outside the loop, so that retries differ in their number alone and not in the time.
  const auto now = std::chrono::system_clock::now();
  for (int attempt = 1; attempt <= kMaxNameTries; ++attempt) {
    std::filesystem::path file = folder / capture_file_name(now, attempt);
    // O_EXCL makes the open fail when the name exists, even as a link, so testing and creating are
    // one step. Mode 0600 keeps the image readable by its owner only.
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      // Only a taken name is worth another try; a missing folder or a full disk would fail the
      // same way each time, so it is thrown at once.
      if (errno == EEXIST) continue;
      throw Error(std::strerror(errno));
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      // An interrupted write has stored nothing and is repeated. A short write is normal too:
      // `done` moves on by what was taken and the loop sends the rest.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // The error number is saved first because close and unlink may overwrite errno. A write
        // that returns 0 sets no errno, so EIO stands in for it.
        const int err = n < 0 ? errno : EIO;
        ::close(fd);
        ::unlink(file.c_str());
        throw Error(std::strerror(err));
      }
      done += static_cast<std::size_t>(n);
    }
    // Some file systems report a failed write only at close, so a failure here also removes the
    // file rather than leaving a capture that may be incomplete.
    if (::close(fd) != 0) {
      const int err = errno;
      ::unlink(file.c_str());
      throw Error(std::strerror(err));
    }
    return file;
  }
  throw Error(std::strerror(EEXIST));
}

// Finds or creates the fallback folder for captures and checks it before returning it, whether
// this call made it or it was there already.
std::filesystem::path private_temp_folder() {
  std::error_code ec;
  std::filesystem::path folder = std::filesystem::temp_directory_path(ec);
  if (ec) folder = "/tmp";
  folder /= "brindlecot-artifacts";
  const std::string refused = "The screenshot folder " + folder.string() + " is not a private folder";
  // An existing entry is accepted at this point, since a previous run may have created the folder;
  // the check below decides whether it can be used.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) throw Error(std::strerror(errno));
  // A shared temporary directory: the name may be someone else's folder or a link.
  struct stat st {};
  // lstat looks at the entry itself, so a link to a folder fails the directory test. The mask
  // covers group and others: mode 0750 leaves 050 and is refused, 0700 leaves 0 and passes.
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 077) != 0)
    throw Error(refused);
  return folder;
}

}  // namespace

// One decision handed from the answering thread to the waiting one, at most once.
struct BrowserState::Answer {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<SiteDecision> decision;  // guarded by mu
  bool dropped = false;                  // guarded by mu: no decision will come
  void deliver(std::optional<SiteDecision> d) {
    {
      std::lock_guard<std::mutex> lock(mu);
      // The first delivery settles the answer; a later one changes nothing and wakes nobody.
      if (decision || dropped) return;
      // An empty value means that no decision will come. It still ends the wait, and the waiter
      // then finds `decision` empty.
      if (d) decision = d;
      else dropped = true;
    }
    // Notified after the lock is released, so the woken thread can take `mu` straight away.
    cv.notify_all();
  }
};

Json BrowserStatus::to_json() const {
  Json j = Json::object();
  j["open"] = open;
  j["visible"] = visible;
  j["url"] = url;
  j["title"] = title;
  j["loading"] = loading;
  j["canScreenshot"] = true;
  return j;
}

Json SiteApprovalRequest::to_json() const {
  Json j = Json::object();
  j["id"] = id;
  j["origin"] = origin;
  j["action"] = action;
  j["detail"] = detail;
  return j;
}

Json PageDialog::to_json() const {
  Json j = Json::object();
  j["kind"] = kind;
  j["message"] = message;
  j["url"] = url;
  return j;
}

Json Screenshot::to_json() const {
  Json j = Json::object();
  j["path"] = path;
  j["dataUrl"] = data_url;
  return j;
}

SiteDecision parse_site_decision(std::string_view text) {
  if (text == "once") return SiteDecision::ApprovedOnce;
  if (text == "always") return SiteDecision::ApprovedAlways;
  if (text == "deny") return SiteDecision::Denied;
  throw Error(std::string(kUnknownDecision));
}

std::string_view log_word(SiteDecision decision) {
  switch (decision) {
    case SiteDecision::ApprovedOnce:
      return "approved_once";
    case SiteDecision::ApprovedAlways:
      return "approved_always";
    case SiteDecision::Denied:
      return "denied";
  }
  // Reached only by a value outside the enum, which is logged as a refusal.
  return "denied";
}

BrowserState::BrowserState(BrowserDeps deps) : deps_(std::move(deps)) {}

void BrowserState::attach(std::shared_ptr<panel_host::PanelHost> host) {
  std::lock_guard<std::mutex> lock(host_mu_);
  host_ = std::move(host);
}

// Returns a copy of the pointer, so a caller can use the panel without holding host_mu_, and the
// panel stays alive for that call even if attach replaces it.
std::shared_ptr<panel_host::PanelHost> BrowserState::host() const {
  std::lock_guard<std::mutex> lock(host_mu_);
  return host_;
}

// Copies the five fields under one lock, so they belong to the same moment.
BrowserStatus BrowserState::status() const {
  std::lock_guard<std::mutex> lock(inner_mu_);
  return BrowserStatus{inner_.open, inner_.visible, inner_.address, inner_.title, inner_.loading};
}

std::uint64_t BrowserState::generation() const {
  std::lock_guard<std::mutex> lock(inner_mu_);
  return inner_.generation;
}

void BrowserState::emit(std::string_view event, const Json& payload) const {
  if (!deps_.emit) return;
  try {
    deps_.emit(event, payload);
  } catch (const Error&) {
    // An event nobody could receive changes nothing the caller did.
  }
}

// status() takes inner_mu_, which is not recursive, so callers must have released it before they
// call this.
void BrowserState::emit_state() const {
  std::lock_guard<std::mutex> lock(emit_state_mu_);
  emit("browser://state", status().to_json());
}

// The handlers run on the window's event-loop thread: they touch the panel record and
// emit, and never call the host back.
panel_host::PanelEvents BrowserState::events() {
  panel_host::PanelEvents e;
  // Worked out once, when the panel is created; the navigation handlers keep their own copies, so
  // a later change to the list does not reach a panel that is already open.
  const std::vector<std::string> blocked = blocked_origins();
  e.allow_navigation = [blocked](const std::string& uri) {
    auto parsed = url::parse(uri);
    // An address that cannot be parsed is refused.
    return parsed && navigation_allowed(*parsed, blocked);
  };
  // This handler and the two after it capture `this`, so the state must outlive the panel that
  // calls them. Each load event, start or finish, raises the generation by one, so a load that
  // reports both adds two.
  e.load = [this](const std::string& uri, bool finished) {
    {
      std::lock_guard<std::mutex> lock(inner_mu_);
      inner_.address = uri;
      inner_.loading = !finished;
      ++inner_.generation;
    }
    emit_state();
  };
  e.title = [this](const std::string& title) {
    {
      std::lock_guard<std::mutex> lock(inner_mu_);
      inner_.title = title;
    }
    emit_state();
  };
  e.dialog = [this](const std::string& kind, const std::string& message, const std::string& uri) {
    PageDialog dialog{kind, std::string(utf8::take_chars(message, kDialogChars)), uri};
    {
      std::lock_guard<std::mutex> lock(inner_mu_);
      // Keeps the newest dialogs: with five stored, a sixth removes the oldest and raises
      // dialogs_dropped to 1, so the loss can still be counted.
      if (inner_.dialogs.size() >= kDialogsKept) {
        inner_.dialogs.erase(inner_.dialogs.begin());
        ++inner_.dialogs_dropped;
      }
      inner_.dialogs.push_back(dialog);
    }
    emit("browser://dialog", dialog.to_json());
  };
  e.new_window = [blocked](const std::string& uri) {
    auto parsed = url::parse(uri);
    // Stricter than a plain navigation: the scheme must be http or https as well, so a page cannot
    // get about:blank accepted here.
    return parsed && (parsed->scheme == "http" || parsed->scheme == "https") && navigation_allowed(*parsed, blocked);
  };
  return e;
}

BrowserStatus BrowserState::open(std::optional<std::string> address, std::optional<Bounds> bounds) {
  std::optional<url::Url> target;
  // A blank address counts as none: a new panel then starts on about:blank, and an open one stays
  // on its page.
  if (address && !text::trim(*address).empty()) {
    target = normalize_url(*address);
    // Checked before the panel is touched, so a refused address leaves the view and the record as
    // they were.
    if (!navigation_allowed(*target, blocked_origins())) throw Error(std::string(kOwnInterface));
  }
  auto panel = host();
  std::optional<panel_host::Rect> rect;
  if (bounds) {
    rect = apply_rule(*bounds);
  } else {
    std::lock_guard<std::mutex> lock(inner_mu_);
    rect = inner_.last_rect;
  }
  // The rectangle comes from the caller, else from the last one used, else from a default based on
  // the main view's size.
  if (!rect) rect = default_rect(panel ? panel->main_view_size() : std::nullopt);

  // Held across the host calls below. The panel's event handlers must not take this lock: a host
  // call waiting on the window's thread would then deadlock with a handler waiting here.
  std::lock_guard<std::mutex> view(view_mu_);
  if (!panel || !panel->exists()) {
    if (!panel) throw Error(std::string(panel_host::kNoWindow));
    const std::string first = target ? address_text(*target) : std::string("about:blank");
    try {
      panel->create(panel_host::PanelSpec{first, std::string(kUserAgent), *rect}, events());
    } catch (const Error& e) {
      // The missing-window sentence passes unchanged, so callers see the same text as when no host
      // is attached; other failures get the prefix.
      if (std::string_view(e.what()) == panel_host::kNoWindow) throw;
      throw Error(std::string("Could not open the browser panel: ") + e.what());
    }
    {
      std::lock_guard<std::mutex> lock(inner_mu_);
      // A failed create has thrown by now, so the record is marked open only for a panel that
      // exists.
      inner_.open = inner_.visible = true;
      // The page's first events may already have arrived (the counter starts at 0 on a
      // closed panel): they know better than the address asked for.
      if (inner_.generation == 0) {
        inner_.loading = true;
        inner_.address = first;
        inner_.title.clear();
      }
      inner_.last_rect = rect;
    }
    emit_state();
    return status();
  }

  // Placed before it is shown, so a hidden panel does not appear at its old position first.
  panel->place(*rect);
  {
    std::lock_guard<std::mutex> lock(inner_mu_);
    inner_.last_rect = rect;
  }
  panel->show(true);
  if (target) {
    {
      std::lock_guard<std::mutex> lock(inner_mu_);
      // Set before navigating. Set afterwards, it could overwrite the finish event of a quick load
      // and leave the record loading for good.
      inner_.loading = true;
    }
    panel->navigate(address_text(*target));
  }
  {
    std::lock_guard<std::mutex> lock(inner_mu_);
    inner_.visible = true;
  }
  emit_state();
  return status();
}

void BrowserState::set_bounds(const Bounds& bounds) {
  const panel_host::Rect rect = apply_rule(bounds);
  if (auto panel = host(); panel && panel->exists()) panel->place(rect);
  std::lock_guard<std::mutex> lock(inner_mu_);
  // Remembered even when no panel exists, so the next open without bounds uses it. No event
  // follows, because the status carries no bounds.
  inner_.last_rect = rect;
}

BrowserStatus BrowserState::set_visible(bool visible) {
  std::lock_guard<std::mutex> view(view_mu_);
  if (auto panel = host(); panel && panel->exists()) panel->show(visible);
  {
    std::lock_guard<std::mutex> lock(inner_mu_);
    // A closed panel cannot be recorded as visible, whatever the caller asks for.
    inner_.visible = visible && inner_.open;
  }
  emit_state();
  return status();
}

BrowserStatus BrowserState::close() {
  std::lock_guard<std::mutex> view(view_mu_);
  if (auto panel = host(); panel && panel->exists()) panel->destroy();
  {
    std::lock_guard<std::mutex> lock(inner_mu_);
    const auto keep = inner_.last_rect;
    // Resets everything but the rectangle, so reopening lands in the same place. The generation
    // must return to 0, because open uses that to tell whether the new page has already sent an
    // event; untold dialogs go too.
    inner_ = Inner{};
    inner_.last_rect = keep;
  }
  emit_state();
  return status();
}

BrowserStatus BrowserState::history(std::string_view action) {
  auto panel = host();
  if (!panel || !panel->exists()) throw Error(std::string(kNotOpen));
  if (action == "back") panel->go_back();
  else if (action == "forward") panel->go_forward();
  else if (action == "stop") panel->stop_loading();
  else if (action == "reload") panel->reload();
  else throw Error(std::string(kUnknownAction));
  // The address and title change through the panel's events, so this status may still describe the
  // page before the move.
  return status();
}

url::Url BrowserState::current_url() {
  auto panel = host();
  if (!panel || !panel->exists()) throw Error(std::string(kNotOpenForAgent));
  // Asks the view itself rather than the record, which is only as fresh as the last load event.
  const std::string uri = panel->uri();
  std::string why;
  auto parsed = url::parse(uri, &why);
  if (!parsed) throw Error("Invalid address: " + why);
  return *parsed;
}

// ---- Site approvals ----

bool BrowserState::session_allows(const std::string& origin) const {
  std::lock_guard<std::mutex> lock(approved_mu_);
  return approved_.count(origin) > 0;
}

std::vector<SiteApprovalRequest> BrowserState::pending_approvals() const {
  std::lock_guard<std::mutex> lock(pending_mu_);
  std::vector<SiteApprovalRequest> out;
  out.reserve(pending_.size());
  // The map is keyed by random id, so the list is not in order of arrival.
  for (const auto& [id, entry] : pending_) out.push_back(entry.request);
  return out;
}

bool BrowserState::site_granted(const std::string& origin) const {
  db::EngineDb* engine = deps_.engine ? deps_.engine() : nullptr;
  // Without a database there is no lasting grant to find, so the user is asked.
  if (!engine) return false;
  try {
    return engine->with([&](db::Connection& c) {
      for (const auto& g : policy::list_grants(c))
        if (g.scope == "site" && g.capability == "browser" && g.subject == origin) return true;
      return false;
    });
  } catch (const Error&) {
    return false;  // an unreadable database asks the user instead
  }
}

bool BrowserState::allowed_without_asking(const url::Url& address) const {
  if (address.scheme == "about") return true;
  // Development servers on this computer never need approval.
  if (address.host && is_loopback_host(*address.host)) return true;
  // The origins kept in memory are tried first; the database is read only when they do not settle
  // it.
  const std::string origin = origin_of(address);
  return session_allows(origin) || site_granted(origin);
}

// Registers a request, announces it and blocks until decide_site answers, the wait runs out or the
// run is cancelled. Returning normally is the permission; each refusal is an exception.
void BrowserState::ensure_site_allowed(const url::Url& address, std::string_view action, std::string_view detail,
                                       const CancelToken* cancel) {
  if (allowed_without_asking(address)) return;
  const std::string origin = origin_of(address);

  SiteApprovalRequest request{ids::new_uuid(), origin, std::string(action),
                              redact::redact(utf8::take_chars(detail, kDetailChars))};
  auto answer = std::make_shared<Answer>();
  {
    // Registered before the event goes out, so an immediate answer already finds its id. The
    // Answer is shared because decide_site may still hold it after this call has returned.
    std::lock_guard<std::mutex> lock(pending_mu_);
    pending_.emplace(request.id, Pending{request, answer});
  }
  emit("browser://site-approval", request.to_json());

  std::optional<SiteDecision> decision;
  Waited waited;
  {
    std::unique_lock<std::mutex> lock(answer->mu);
    waited = wait_until(answer->cv, lock, Clock::now() + deps_.approval_wait, cancel,
                        [&] { return answer->decision.has_value() || answer->dropped; });
    decision = answer->decision;
  }
  // A stopped run leaves its request for the user to answer later.
  if (waited == Waited::Cancelled && !decision) throw Error(std::string(kApprovalStopped));
  {
    std::lock_guard<std::mutex> lock(pending_mu_);
    // Does nothing when decide_site has already taken the entry. After a time-out it withdraws the
    // request, so a late answer gets "no longer pending".
    pending_.erase(request.id);
  }
  if (waited == Waited::TimedOut && !decision)
    throw Error("No answer to the site approval for " + origin + "; the agent did not use it");
  // An empty decision here means the answer was dropped because a lasting grant could not be
  // stored; it counts as a refusal.
  if (!decision || *decision == SiteDecision::Denied)
    throw Error("The user did not allow the agent to use " + origin);
}

void BrowserState::decide_site(const std::string& id, SiteDecision decision) {
  Pending entry;
  {
    std::lock_guard<std::mutex> lock(pending_mu_);
    auto it = pending_.find(id);
    if (it == pending_.end()) throw Error(std::string(kNoLongerPending));
    // Taken out under the lock, so of two answers to the same request one is carried out and the
    // other throws above.
    entry = std::move(it->second);
    pending_.erase(it);
  }
  const std::string& origin = entry.request.origin;
  // Approving once covers more than a single action: the origin joins approved_, so later checks
  // pass through session_allows. This also works for a request left by a stopped run, where nobody
  // is waiting any more.
  if (decision == SiteDecision::ApprovedOnce) {
    std::lock_guard<std::mutex> lock(approved_mu_);
    approved_.insert(origin);
  } else if (decision == SiteDecision::ApprovedAlways) {
    try {
      db::EngineDb* engine = deps_.engine ? deps_.engine() : nullptr;
      if (!engine) throw Error(std::string(db::kUnavailable));
      engine->with([&](db::Connection& c) { policy::grant(c, "site", origin, "browser", policy::RiskLevel::R2); });
    } catch (const Error&) {
      // Releases the waiting agent at once instead of leaving it to sit out the approval time,
      // while the person answering gets the error itself.
      entry.answer->deliver(std::nullopt);
      throw;
    }
  }
  // Reached only after an approval has been stored, so a lasting grant that failed is not logged
  // as given.
  if (deps_.log_permission) {
    try {
      deps_.log_permission(id, std::string(kLogKind), std::string(log_word(decision)),
                           redact::redact_to_fit(origin, kLogFieldBytes), "");
    } catch (const Error&) {
      // The decision stands whether or not the log took it.
    }
  }
  // Comes last, so that when the agent wakes, the approval is already in place for its next check.
  entry.answer->deliver(decision);
}

// ---- Screenshots ----

std::filesystem::path BrowserState::artifacts_dir() const {
  if (deps_.data_dir) {
    try {
      // Only names the folder; keep_capture creates it when there is an image to store.
      return deps_.data_dir() / "artifacts";
    } catch (const Error&) {
      // Falls through to the temporary directory.
    }
  }
  return private_temp_folder();
}

panel_host::Snapshot BrowserState::capture(const CancelToken* cancel) {
  auto panel = host();
  if (!panel || !panel->exists()) throw Error(std::string(kNotOpen));

  struct Outcome {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<panel_host::Snapshot> value;  // guarded by mu; the first outcome only
  };
  auto outcome = std::make_shared<Outcome>();
  // The snapshot may finish after this call gave up: the outcome is shared, not borrowed.
  panel->snapshot([outcome](panel_host::Snapshot s) {
    {
      std::lock_guard<std::mutex> lock(outcome->mu);
      if (outcome->value) return;
      // Only the first result is kept, so a second callback cannot change the value while the
      // waiter is moving it out.
      outcome->value = std::move(s);
    }
    outcome->cv.notify_all();
  });
  panel_host::Snapshot shot;
  {
    std::unique_lock<std::mutex> lock(outcome->mu);
    Waited waited = wait_until(outcome->cv, lock, Clock::now() + deps_.snapshot_wait, cancel,
                               [&] { return outcome->value.has_value(); });
    if (waited == Waited::TimedOut) throw Error(std::string(kScreenshotTimedOut));
    if (waited == Waited::Cancelled) throw Error(std::string(kScreenshotCancelled));
    shot = std::move(*outcome->value);
  }
  // A snapshot without an image carries its reason in `error`.
  if (!shot.png) throw Error(shot.error);
  return shot;
}

namespace {

Screenshot keep_capture(const std::filesystem::path& dir, const std::string& png) {
  std::error_code ec;
  // A folder that already exists is not an error here, so the checked temporary folder passes
  // through unchanged.
  std::filesystem::create_directories(dir, ec);
  if (ec) throw Error(ec.message());
  const std::filesystem::path file = write_new_capture(dir, png);
  return Screenshot{file.string(), "data:image/png;base64," + hash::base64_encode(png)};
}

}  // namespace

// Asks for no site approval, unlike agent_screenshot: this is the path of the interface's own
// command.
Screenshot BrowserState::screenshot(const std::function<std::filesystem::path()>& folder, const CancelToken* cancel) {
  const panel_host::Snapshot shot = capture(cancel);
  return keep_capture(folder(), *shot.png);
}

std::string BrowserState::agent_screenshot(const CancelToken* cancel) {
  // The approval holds for the page captured: when the page moved to another origin
  // while the user was asked, that origin must pass too.
  url::Url page = current_url();
  for (;;) {
    ensure_site_allowed(page, "screenshot", "", cancel);
    url::Url now = current_url();
    // If the user approves site A while the page moves to site B, the loop asks again for B. A
    // move within the same origin ends it, as approvals are given per origin.
    if (origin_of(now) == origin_of(page)) break;
    page = std::move(now);
  }
  // The page may move on while the image is taken: only an image of the approved
  // origin is kept.
  const panel_host::Snapshot shot = capture(cancel);
  const auto shown = url::parse(shot.uri);
  // Compares the address delivered with the image, not a fresh reading of the view, which may have
  // moved again since. An address that cannot be parsed is refused too.
  if (!shown || origin_of(*shown) != origin_of(page))
    throw Error("The page went to " + (shown ? origin_of(*shown) : std::string("another address")) +
                " while the screenshot was taken; nothing was saved");
  Screenshot saved = keep_capture(artifacts_dir(), *shot.png);
  emit("browser://screenshot", saved.to_json());
  // Taking the dialogs removes them, so this waits until the image is saved; an earlier failure
  // leaves them for the next observation.
  return take_dialogs(origin_of(page)) + "Screenshot saved to " + saved.path +
         " and shown to the user. (You cannot see images; use browser_read for page content.)";
}

// ---- Commands ----

void register_commands(ipc::Dispatcher& d, BrowserState& state) {
  BrowserState* s = &state;
  d.bind("browser_open", [s](const ipc::Args& a) {
    std::optional<Bounds> bounds;
    // Missing bounds stay empty, which lets open choose the rectangle.
    if (auto raw = a.opt_record("bounds")) bounds = Bounds::from_json(*raw);
    return s->open(a.opt_text("url"), bounds).to_json();
  });
  d.bind("browser_close", [s](const ipc::Args&) { return s->close().to_json(); });
  d.bind("browser_set_visible", [s](const ipc::Args& a) { return s->set_visible(a.boolean("visible")).to_json(); });
  d.bind("browser_set_bounds", [s](const ipc::Args& a) {
    s->set_bounds(Bounds::from_json(a.record("bounds")));
    return Json(nullptr);
  });
  d.bind("browser_history", [s](const ipc::Args& a) { return s->history(a.text("action")).to_json(); });
  d.bind("browser_status", [s](const ipc::Args&) {
    Json pending = Json::array();
    for (const auto& r : s->pending_approvals()) pending.push_back(r.to_json());
    // Answers with a pair, the status and the pending requests, so an interface that missed an
    // approval event can still show the request.
    return Json::array({s->status().to_json(), pending});
  });
  d.bind("browser_site_decision", [s](const ipc::Args& a) {
    // An unknown decision word throws before decide_site runs, so the request stays pending and
    // can be answered again.
    s->decide_site(a.text("id"), parse_site_decision(a.text("decision")));
    return Json(nullptr);
  });
  d.bind("browser_screenshot", [s](const ipc::Args& a) {
    // The folder is passed as a function, so a failed or cancelled capture does not touch the file
    // system.
    return s->screenshot([s] { return s->artifacts_dir(); }, a.cancel_token()).to_json();
  });
}

}  // namespace bv::browser

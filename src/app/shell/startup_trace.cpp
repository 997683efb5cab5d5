/*
 * Prints start-up milestones to stderr as lines of a name and a Unix time in milliseconds, and
 * does nothing unless BV_STARTUP_TRACE turns it on. Native code reports through mark(), while
 * install() puts a script into the page that posts its paint and navigation times back to
 * on_trace(). Both routes end in print_at(), which keeps the first time given for a name.
 */
#include "app/shell/startup_trace.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

namespace bv::shell::startup_trace {

namespace {

// Reports the first contentful paint through a handler that exists only while tracing.
constexpr const char* kPaintScript = R"JS(
(function () {
  function post(v) { try { window.webkit.messageHandlers.bvztrace.postMessage(v); } catch (e) {} }
  // Page times as wall-clock times, so the benchmark can split the time before
  // navigation from the page's work.
  function at(t) { return Math.round(performance.timeOrigin + t); }
  function milestones() {
    var nav = performance.getEntriesByType('navigation')[0];
    post('page-navigation-start ' + at(0));
    if (nav) {
      post('page-response-end ' + at(nav.responseEnd));
      post('page-dom-interactive ' + at(nav.domInteractive));
      if (nav.domContentLoadedEventEnd) post('page-dom-content-loaded ' + at(nav.domContentLoadedEventEnd));
    }
    performance.getEntriesByType('mark').forEach(function (m) { post('page-mark-' + m.name + ' ' + at(m.startTime)); });
  }
  try {
    new PerformanceObserver(function (list) {
      var fcp = list.getEntries().filter(function (e) { return e.name === 'first-contentful-paint'; })[0];
      if (fcp) {
        post('first-paint');
        post('page-fcp ' + at(fcp.startTime));
        milestones();
      }
    }).observe({ type: 'paint', buffered: true });
  } catch (e) {
    document.addEventListener('DOMContentLoaded', function () { requestAnimationFrame(function () { requestAnimationFrame(function () { post('first-paint'); }); }); });
  }
})();
)JS";

// Writes the mark once (later ones with the same name are ignored).
void print_at(const char* what, long long unix_ms) {
  static std::mutex mu;  // guards seen and keeps each mark's line whole
  static std::set<std::string> seen;
  std::lock_guard<std::mutex> lock(mu);
  // A page that is loaded again runs the script again and posts the same names; dropping them
  // keeps the figures of the first load.
  if (!seen.insert(what).second) return;
  std::fprintf(stderr, "startup-trace %s %lld\n", what, unix_ms);
  std::fflush(stderr);
}

// "first-paint" carries no time, so it is stamped here on arrival and includes the message's
// delay; "page-fcp" gives the page's own time for that paint.
void on_trace(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
  if (text && std::strcmp(text, "first-paint") == 0) {
    mark("first-paint");
  } else if (text && std::strncmp(text, "page-", 5) == 0) {
    // "page-<milestone> <unix ms>", measured by the page's own clock.
    const char* space = std::strchr(text, ' ');
    // "page-fcp 1700000000123" is split at its first space into the name "page-fcp" and the number
    // 1700000000123; text without a space is dropped.
    if (space) print_at(std::string(text, static_cast<std::size_t>(space - text)).c_str(), std::atoll(space + 1));
  }
  g_free(text);
}

}  // namespace

bool enabled() {
  // Read once, at the first call, so later changes to the environment have no effect. Unset, empty
  // and exactly "0" mean off; any other value, even "false", means on.
  static const bool on = [] {
    const char* v = std::getenv("BV_STARTUP_TRACE");
    return v && *v && std::strcmp(v, "0") != 0;
  }();
  return on;
}

void mark(const char* what) {
  if (!enabled()) return;
  // The wall clock, not a steady one, so these times line up with those the page sends.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  print_at(what, static_cast<long long>(ms));
}

// Call it before the page is loaded, since the script runs at document start.
void install(WebKitUserContentManager* manager) {
  if (!enabled()) return;
  WebKitUserScript* script = webkit_user_script_new(kPaintScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
  // Connected before the handler is registered, so no message can arrive unheard.
  g_signal_connect(manager, "script-message-received::bvztrace", G_CALLBACK(on_trace), nullptr);
  webkit_user_content_manager_register_script_message_handler(manager, "bvztrace");
}

}  // namespace bv::shell::startup_trace

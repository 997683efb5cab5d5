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
  function report() { try { window.webkit.messageHandlers.bvztrace.postMessage('first-paint'); } catch (e) {} }
  try {
    new PerformanceObserver(function (list) {
      if (list.getEntries().some(function (e) { return e.name === 'first-contentful-paint'; })) report();
    }).observe({ type: 'paint', buffered: true });
  } catch (e) {
    document.addEventListener('DOMContentLoaded', function () { requestAnimationFrame(function () { requestAnimationFrame(report); }); });
  }
})();
)JS";

void on_trace(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
  if (text && std::strcmp(text, "first-paint") == 0) mark("first-paint");
  g_free(text);
}

}  // namespace

bool enabled() {
  static const bool on = [] {
    const char* v = std::getenv("BV_STARTUP_TRACE");
    return v && *v && std::strcmp(v, "0") != 0;
  }();
  return on;
}

void mark(const char* what) {
  if (!enabled()) return;
  static std::mutex mu;
  static std::set<std::string> seen;
  std::lock_guard<std::mutex> lock(mu);
  if (!seen.insert(what).second) return;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::fprintf(stderr, "startup-trace %s %lld\n", what, static_cast<long long>(ms));
  std::fflush(stderr);
}

void install(WebKitUserContentManager* manager) {
  if (!enabled()) return;
  WebKitUserScript* script = webkit_user_script_new(kPaintScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
  g_signal_connect(manager, "script-message-received::bvztrace", G_CALLBACK(on_trace), nullptr);
  webkit_user_content_manager_register_script_message_handler(manager, "bvztrace");
}

}  // namespace bv::shell::startup_trace

#include "platform/gtk/panel_host.hpp"

#include <cairo.h>
#include <sys/stat.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <stdexcept>

#include "core/cancel.hpp"
#include "core/error.hpp"

namespace bv::platform::gtk {

namespace {

constexpr std::string_view kNoView = "Browser view is not available";
constexpr std::string_view kCallStopped = "The browser panel call was stopped";
// GTK keeps margins within 16 bits.
constexpr int kMaxMargin = 32767;
constexpr std::chrono::milliseconds kCancelPoll{50};

}  // namespace

// Everything but the two flags is touched on the GTK thread only.
struct GtkPanelHost::Impl {
  GtkOverlay* overlay = nullptr;   // weak: cleared when the window goes
  GtkWidget* main_view = nullptr;  // weak
  std::filesystem::path data_dir;
  WebKitWebView* view = nullptr;
  WebKitWebContext* context = nullptr;  // owned while the panel is open
  panel_host::PanelEvents events;
  std::atomic<bool> exists{false};
  std::atomic<bool> window_gone{false};

  void forget_view() {
    view = nullptr;
    if (context) g_object_unref(context);
    context = nullptr;
    events = {};
    exists = false;
  }
};

namespace {

using Impl = GtkPanelHost::Impl;

// Runs `op` on the GTK thread and waits for it. A bv::Error thrown there is thrown
// here; the wait ends early when the window is gone or the caller's call is cancelled
// (the operation may then still run later, on a view that no longer matters).
template <typename R>
R on_gtk(const std::shared_ptr<Impl>& impl, std::function<R(Impl&)> op) {
  if (g_main_context_is_owner(g_main_context_default()))
    throw std::logic_error("browser panel operation called on the GTK thread");
  if (impl->window_gone) throw Error(std::string(panel_host::kNoWindow));
  struct Call {
    std::shared_ptr<Impl> impl;
    std::function<R(Impl&)> op;
    std::mutex mu;  // guards done, value and failure
    std::condition_variable cv;
    bool done = false;  // guarded by mu
    std::optional<R> value;
    std::exception_ptr failure;
  };
  auto call = std::make_shared<Call>();
  call->impl = impl;
  call->op = std::move(op);
  auto* held = new std::shared_ptr<Call>(call);
  g_main_context_invoke_full(
      g_main_context_default(), G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto& c = **static_cast<std::shared_ptr<Call>*>(data);
        std::optional<R> value;
        std::exception_ptr failure;
        try {
          if (c.impl->window_gone) throw Error(std::string(panel_host::kNoWindow));
          value.emplace(c.op(*c.impl));
        } catch (...) {
          failure = std::current_exception();
        }
        {
          std::lock_guard<std::mutex> lock(c.mu);
          c.value = std::move(value);
          c.failure = failure;
          c.done = true;
        }
        c.cv.notify_all();
        return G_SOURCE_REMOVE;
      },
      held, [](gpointer data) { delete static_cast<std::shared_ptr<Call>*>(data); });

  std::unique_lock<std::mutex> lock(call->mu);
  while (!call->done) {
    if (impl->window_gone) throw Error(std::string(panel_host::kNoWindow));
    if (cancel::requested()) throw Error(std::string(kCallStopped));
    call->cv.wait_for(lock, kCancelPoll);
  }
  if (call->failure) std::rethrow_exception(call->failure);
  return std::move(*call->value);
}

void run_on_gtk(const std::shared_ptr<Impl>& impl, std::function<void(Impl&)> op) {
  on_gtk<bool>(impl, [op = std::move(op)](Impl& i) {
    op(i);
    return true;
  });
}

void place_view(GtkWidget* view, panel_host::Rect r) {
  gtk_widget_set_margin_start(view, std::min(r.x, kMaxMargin));
  gtk_widget_set_margin_top(view, std::min(r.y, kMaxMargin));
  gtk_widget_set_size_request(view, r.width, r.height);
  gtk_widget_queue_resize(view);
}

// The overlay would size the view by its natural size, which WebKit reports as the size its
// page last laid out at, so a view never got smaller than it had once been. It gets exactly
// its rectangle: the margins place it, the size request is its size.
gboolean panel_child_position(GtkOverlay* overlay, GtkWidget* child, GdkRectangle* alloc, gpointer) {
  if (g_strcmp0(gtk_widget_get_name(child), "browser") != 0) return FALSE;
  GtkWidget* main = gtk_bin_get_child(GTK_BIN(overlay));
  GtkAllocation base{};
  if (main) gtk_widget_get_allocation(main, &base);
  int width = 0, height = 0;
  gtk_widget_get_size_request(child, &width, &height);
  alloc->x = base.x;
  alloc->y = base.y;
  alloc->width = gtk_widget_get_margin_start(child) + width;
  alloc->height = gtk_widget_get_margin_top(child) + height;
  return TRUE;
}

std::string view_uri(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  return uri ? uri : "";
}

gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    // What the view cannot show would become a download: refused.
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!webkit_response_policy_decision_is_mime_type_supported(response)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;
  }
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
  const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string uri = raw ? raw : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // Never a second window: an allowed address opens in the panel itself.
    const bool here = impl->events.new_window && impl->events.new_window(uri);
    webkit_policy_decision_ignore(decision);
    if (here) webkit_web_view_load_uri(view, uri.c_str());
    return TRUE;
  }
  if (!impl->events.allow_navigation || !impl->events.allow_navigation(uri)) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  // Redirects and commits are stages of the same load: only its start and end count.
  if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_FINISHED) return;
  if (impl->events.load) impl->events.load(view_uri(view), event == WEBKIT_LOAD_FINISHED);
}

void on_title(WebKitWebView* view, GParamSpec*, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  const char* title = webkit_web_view_get_title(view);
  if (impl->events.title) impl->events.title(title ? title : "");
}

gboolean on_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  return TRUE;
}

// A dialog would stop the page's thread until someone answered it, and with it every
// evaluation and navigation of the panel; the panel may not even be on screen. Each is
// answered here, at once, and reported.
gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  const char* kind = "alert";
  switch (webkit_script_dialog_get_dialog_type(dialog)) {
    case WEBKIT_SCRIPT_DIALOG_ALERT:
      break;
    case WEBKIT_SCRIPT_DIALOG_CONFIRM:
      kind = "confirm";
      webkit_script_dialog_confirm_set_confirmed(dialog, FALSE);
      break;
    case WEBKIT_SCRIPT_DIALOG_PROMPT:
      // Left unset, prompt() returns null, as a cancelled prompt does.
      kind = "prompt";
      break;
    case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
      // Staying would let the page refuse every navigation of the panel.
      kind = "beforeunload";
      webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);
      break;
  }
  const char* message = webkit_script_dialog_get_message(dialog);
  if (impl->events.dialog) impl->events.dialog(kind, message ? message : "", view_uri(view));
  return TRUE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

void on_download(WebKitWebContext*, WebKitDownload* download, gpointer) { webkit_download_cancel(download); }

void make_private_folder(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) throw Error(ec.message());
  if (::chmod(dir.c_str(), 0700) != 0) throw Error(std::strerror(errno));
}

struct SnapshotJob {
  panel_host::SnapshotDone done;
};

cairo_status_t append_png(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

void on_snapshot(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<SnapshotJob> job(static_cast<SnapshotJob*>(data));
  GError* error = nullptr;
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
  panel_host::Snapshot out;
  out.uri = view_uri(WEBKIT_WEB_VIEW(source));
  if (error) {
    out.error = std::string("Snapshot failed: ") + (error->message && *error->message ? error->message : "unknown error");
    g_error_free(error);
  } else if (!surface || cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    out.error = "Snapshot had no bitmap data";
  } else {
    std::string png;
    if (cairo_surface_write_to_png_stream(surface, append_png, &png) == CAIRO_STATUS_SUCCESS && !png.empty())
      out.png = std::move(png);
    else
      out.error = "Could not encode snapshot as PNG";
  }
  if (surface) cairo_surface_destroy(surface);
  job->done(std::move(out));
}

struct EvalJob {
  panel_host::EvalDone done;
};

void on_evaluated(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<EvalJob> job(static_cast<EvalJob*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  panel_host::EvalValue out;
  if (error) {
    // A program that threw, or could not run in this page, has no value; a view that
    // went away never answered.
    out.dropped = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    g_error_free(error);
  } else if (value && jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    out.text = text ? text : "";
    g_free(text);
  } else if (value && !jsc_value_is_null(value) && !jsc_value_is_undefined(value)) {
    char* json = jsc_value_to_json(value, 0);
    if (json) out.text = json;
    g_free(json);
  }
  if (value) g_object_unref(value);
  job->done(std::move(out));
}

}  // namespace

GtkPanelHost::GtkPanelHost(GtkOverlay* overlay, GtkWidget* main_view, std::filesystem::path data_dir)
    : impl_(std::make_shared<Impl>()) {
  impl_->overlay = overlay;
  impl_->main_view = main_view;
  impl_->data_dir = std::move(data_dir);
  g_signal_connect(overlay, "get-child-position", G_CALLBACK(panel_child_position), nullptr);
  // The overlay goes with the window, and the panel's view with it. The handler holds
  // the state alive until it is disconnected with the overlay.
  auto* held = new std::shared_ptr<Impl>(impl_);
  g_signal_connect_data(
      overlay, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
        Impl& i = **static_cast<std::shared_ptr<Impl>*>(data);
        i.window_gone = true;
        i.overlay = nullptr;
        i.main_view = nullptr;
        i.forget_view();
      }),
      held, [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<Impl>*>(data); }, GConnectFlags(0));
}

GtkPanelHost::~GtkPanelHost() = default;

bool GtkPanelHost::exists() { return impl_->exists && !impl_->window_gone; }

void GtkPanelHost::create(const panel_host::PanelSpec& spec, panel_host::PanelEvents events) {
  const std::filesystem::path site_data = impl_->data_dir.empty() ? std::filesystem::path() : impl_->data_dir / "browser";
  if (!site_data.empty()) make_private_folder(site_data);
  run_on_gtk(impl_, [spec, events = std::move(events), site_data](Impl& i) mutable {
    if (!i.overlay) throw Error(std::string(panel_host::kNoWindow));
    if (i.view) return;
    WebKitWebsiteDataManager* data = nullptr;
    if (!site_data.empty()) {
      const std::string base = site_data.string();
      const std::string cache = (site_data / "cache").string();
      data = webkit_website_data_manager_new("base-data-directory", base.c_str(), "base-cache-directory",
                                             cache.c_str(), nullptr);
    } else {
      data = webkit_website_data_manager_new_ephemeral();
    }
    // One cookie store serves every site the panel visits: a page must not get another
    // site's session sent along with its images, frames and fetches. The accept policy
    // keeps embedded sites from setting cookies; sending the ones a site set as the page
    // itself is stopped only by tracking prevention, which blocks every third-party cookie.
    webkit_cookie_manager_set_accept_policy(webkit_website_data_manager_get_cookie_manager(data),
                                            WEBKIT_COOKIE_POLICY_ACCEPT_NO_THIRD_PARTY);
    webkit_website_data_manager_set_itp_enabled(data, TRUE);
    i.context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    g_signal_connect(i.context, "download-started", G_CALLBACK(on_download), nullptr);

    // A content manager of its own with nothing in it: no bridge script, no handler.
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    i.view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", i.context, "user-content-manager", content, nullptr));
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(i.view);
    webkit_settings_set_user_agent(settings, spec.user_agent.c_str());
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);

    i.events = std::move(events);
    g_signal_connect(i.view, "decide-policy", G_CALLBACK(on_decide_policy), &i);
    g_signal_connect(i.view, "load-changed", G_CALLBACK(on_load_changed), &i);
    g_signal_connect(i.view, "notify::title", G_CALLBACK(on_title), &i);
    g_signal_connect(i.view, "create", G_CALLBACK(on_create), nullptr);
    g_signal_connect(i.view, "permission-request", G_CALLBACK(on_permission), nullptr);
    g_signal_connect(i.view, "script-dialog", G_CALLBACK(on_script_dialog), &i);

    GtkWidget* widget = GTK_WIDGET(i.view);
    gtk_widget_set_name(widget, "browser");
    gtk_widget_set_halign(widget, GTK_ALIGN_START);
    gtk_widget_set_valign(widget, GTK_ALIGN_START);
    place_view(widget, spec.rect);
    gtk_overlay_add_overlay(i.overlay, widget);
    gtk_widget_show(widget);
    i.exists = true;
    webkit_web_view_load_uri(i.view, spec.uri.c_str());
  });
}

void GtkPanelHost::place(panel_host::Rect rect) {
  run_on_gtk(impl_, [rect](Impl& i) {
    if (i.view) place_view(GTK_WIDGET(i.view), rect);
  });
}

void GtkPanelHost::show(bool visible) {
  run_on_gtk(impl_, [visible](Impl& i) {
    if (!i.view) return;
    if (visible) gtk_widget_show(GTK_WIDGET(i.view));
    else gtk_widget_hide(GTK_WIDGET(i.view));
  });
}

void GtkPanelHost::navigate(const std::string& uri) {
  run_on_gtk(impl_, [uri](Impl& i) {
    if (i.view) webkit_web_view_load_uri(i.view, uri.c_str());
  });
}

void GtkPanelHost::reload() {
  run_on_gtk(impl_, [](Impl& i) {
    if (i.view) webkit_web_view_reload(i.view);
  });
}

void GtkPanelHost::go_back() {
  run_on_gtk(impl_, [](Impl& i) {
    if (i.view && webkit_web_view_can_go_back(i.view)) webkit_web_view_go_back(i.view);
  });
}

void GtkPanelHost::go_forward() {
  run_on_gtk(impl_, [](Impl& i) {
    if (i.view && webkit_web_view_can_go_forward(i.view)) webkit_web_view_go_forward(i.view);
  });
}

void GtkPanelHost::stop_loading() {
  run_on_gtk(impl_, [](Impl& i) {
    if (i.view) webkit_web_view_stop_loading(i.view);
  });
}

void GtkPanelHost::evaluate_value(const std::string& script, const std::string& world, panel_host::EvalDone done) {
  run_on_gtk(impl_, [script, world, done = std::move(done)](Impl& i) {
    if (!i.view) {
      done(panel_host::EvalValue{std::nullopt, true});
      return;
    }
    webkit_web_view_evaluate_javascript(i.view, script.c_str(), static_cast<gssize>(script.size()), world.c_str(),
                                        nullptr, nullptr, on_evaluated, new EvalJob{done});
  });
}

void GtkPanelHost::destroy() {
  run_on_gtk(impl_, [](Impl& i) {
    if (!i.view) return;
    WebKitWebView* view = i.view;
    i.forget_view();  // the handlers see no events from here on
    g_signal_handlers_disconnect_by_data(view, &i);
    gtk_widget_destroy(GTK_WIDGET(view));
  });
}

std::string GtkPanelHost::uri() {
  return on_gtk<std::string>(impl_, [](Impl& i) -> std::string {
    if (!i.view) throw Error(std::string(kNoView));
    return view_uri(i.view);
  });
}

std::optional<std::pair<double, double>> GtkPanelHost::main_view_size() {
  try {
    return on_gtk<std::optional<std::pair<double, double>>>(
        impl_, [](Impl& i) -> std::optional<std::pair<double, double>> {
          if (!i.main_view || !gtk_widget_get_realized(i.main_view)) return std::nullopt;
          // Allocations are in logical pixels already.
          return std::make_pair(static_cast<double>(gtk_widget_get_allocated_width(i.main_view)),
                                static_cast<double>(gtk_widget_get_allocated_height(i.main_view)));
        });
  } catch (const Error&) {
    return std::nullopt;
  }
}

void GtkPanelHost::snapshot(panel_host::SnapshotDone done) {
  run_on_gtk(impl_, [done = std::move(done)](Impl& i) {
    if (!i.view) {
      done(panel_host::Snapshot{std::nullopt, std::string(kNoView)});
      return;
    }
    webkit_web_view_get_snapshot(i.view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                                 on_snapshot, new SnapshotJob{done});
  });
}

}  // namespace bv::platform::gtk

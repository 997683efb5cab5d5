#include "app/shell/shell.hpp"

#include <glib-unix.h>
#include <libsoup/soup.h>
#include <malloc.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>

#include "app/shell/geolocation.hpp"
#include "app/shell/script_dialogs.hpp"
#include "app/shell/startup_trace.hpp"
#include "app/shell/window_icons.hpp"
#include "ipc/startup.hpp"
#include "platform/gtk/lost_display.hpp"

namespace bv::shell {

// Events may be emitted from any thread before and after the page exists.
class Shell::ForwardingSink : public ipc::EventSink {
public:
  void emit(std::string_view event, const Json& payload) override {
    std::shared_ptr<ipc::EventSink> target;
    {
      std::lock_guard<std::mutex> lock(mu_);
      target = target_;
    }
    if (target) target->emit(event, payload);
  }
  void set(std::shared_ptr<ipc::EventSink> target) {
    std::lock_guard<std::mutex> lock(mu_);
    target_ = std::move(target);
  }

private:
  std::mutex mu_;  // guards target_; held only to set or copy it, never while emitting
  std::shared_ptr<ipc::EventSink> target_;
};

namespace {

// The icon is compiled in, so the window has it whether or not it is installed.
void set_window_icons(GtkWindow* window) {
  GList* icons = nullptr;
  for (std::string_view png : window_icon_pngs()) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (!loader) continue;
    const bool written =
        gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr);
    if (gdk_pixbuf_loader_close(loader, nullptr) && written) {
      if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader)) icons = g_list_append(icons, g_object_ref(pixbuf));
    }
    g_object_unref(loader);
  }
  gtk_window_set_icon_list(window, icons);
  g_list_free_full(icons, g_object_unref);
}

// Start-up frees most of what it used (decoded page files, the database set-up,
// the first calls' buffers), but the allocator keeps freed heap pages resident.
// Once start-up has settled they go back to the system, once.
constexpr guint kStartupSettledSeconds = 3;

gboolean release_startup_memory(gpointer) {
  malloc_trim(0);
  return G_SOURCE_REMOVE;
}

}  // namespace

Shell::Shell(ShellOptions options) : options_(std::move(options)), events_(std::make_shared<ForwardingSink>()) {}

Shell::~Shell() {
  if (setup_thread_.joinable()) setup_thread_.join();
  events_->set(nullptr);
  bridge_.reset();
  if (sigterm_) g_source_remove(sigterm_);
  if (sigint_) g_source_remove(sigint_);
  if (context_) g_object_unref(context_);
  if (app_) g_object_unref(app_);
}

std::shared_ptr<ipc::EventSink> Shell::event_sink() const { return events_; }

int Shell::run(int argc, char** argv) {
  // The window class is the application id, which the desktop entry names as its
  // StartupWMClass, so the desktop matches the window to its launcher and icon.
  g_set_prgname(ipc::kIdentifier);
  GApplicationFlags flags = options_.unique ? G_APPLICATION_DEFAULT_FLAGS : G_APPLICATION_NON_UNIQUE;
  app_ = gtk_application_new(ipc::kIdentifier, flags);
  g_signal_connect(app_, "activate", G_CALLBACK(on_activate), this);
  g_signal_connect(app_, "shutdown", G_CALLBACK(on_shutdown), this);
  // A logout or Ctrl+C ends the application like closing its window, so the exit hook runs.
  sigterm_ = g_unix_signal_add(SIGTERM, on_signal, this);
  sigint_ = g_unix_signal_add(SIGINT, on_signal, this);
  platform::gtk::on_lost_display([this] { lost_display(); });
  int rc = g_application_run(G_APPLICATION(app_), argc, argv);
  return status_ != 0 ? status_ : rc;
}

void Shell::quit() {
  if (app_) g_application_quit(G_APPLICATION(app_));
}

gboolean Shell::on_signal(gpointer self) {
  static_cast<Shell*>(self)->quit();
  return G_SOURCE_CONTINUE;
}

void Shell::fail(const std::string& line, int status) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
  status_ = status;
  failed_ = true;
  // Started from the desktop there is no terminal to read: the same sentence in a dialog,
  // and the program ends once it is closed.
  if (window_) gtk_widget_hide(GTK_WIDGET(window_));
  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s", line.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), ipc::kProductName);
  // The application runs while the dialog is up, even when no main window was made.
  gtk_window_set_application(GTK_WINDOW(dialog), app_);
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint, gpointer self) {
                     gtk_widget_destroy(GTK_WIDGET(d));
                     static_cast<Shell*>(self)->quit();
                   }),
                   this);
  gtk_widget_show_all(dialog);
}

void Shell::on_activate(GtkApplication*, gpointer data) {
  auto* self = static_cast<Shell*>(data);
  if (self->failed_) return;  // the failure's dialog is already up
  if (self->window_) {  // a second launch shows the existing window
    gtk_window_present(self->window_);
    return;
  }
  try {
    self->create_window();
  } catch (const std::exception& e) {
    self->fail(std::string("Failed to setup app: ") + e.what(), 1);
    return;
  }
  if (self->options_.on_window) self->options_.on_window();
  self->start_setup();
}

// The hook opens and migrates the database: off the GTK thread, the page's
// files are served and painted meanwhile. The dispatcher holds every call until
// the hook has returned, so nothing sees a half-set-up application.
void Shell::start_setup() {
  if (!options_.setup) {
    setup_done_ = true;
    return;
  }
  setup_thread_ = std::thread([this] {
    std::optional<std::string> error;
    try {
      error = options_.setup();
    } catch (const std::exception& e) {
      error = e.what();
    }
    std::lock_guard<std::mutex> lock(setup_mu_);
    setup_result_ = std::move(error);
    setup_source_ = g_idle_add_full(G_PRIORITY_DEFAULT, on_setup_returned, this, nullptr);
  });
}

gboolean Shell::on_setup_returned(gpointer data) {
  auto* self = static_cast<Shell*>(data);
  {
    std::lock_guard<std::mutex> lock(self->setup_mu_);
    self->setup_source_ = 0;
  }
  self->finish_setup();
  return G_SOURCE_REMOVE;
}

// On the GTK thread, once the hook has returned.
void Shell::finish_setup() {
  if (setup_thread_.joinable()) setup_thread_.join();
  std::optional<std::optional<std::string>> result;
  {
    std::lock_guard<std::mutex> lock(setup_mu_);
    if (setup_source_) g_source_remove(setup_source_);
    setup_source_ = 0;
    result.swap(setup_result_);
  }
  if (!result) return;  // already handled
  if (*result) {
    fail("Failed to setup app: " + **result, 1);
    return;
  }
  setup_done_ = true;
  startup_trace::mark("setup-done");
  g_timeout_add_seconds_full(G_PRIORITY_LOW, kStartupSettledSeconds, release_startup_memory, nullptr, nullptr);
}

void Shell::on_shutdown(GApplication*, gpointer data) {
  auto* self = static_cast<Shell*>(data);
  // A quit while the hook runs waits for it: what it opens must not be torn down under it.
  self->finish_setup();
  // Nobody can receive anything any more: running calls see their channels gone.
  if (self->bridge_) self->bridge_->queue()->detach();
  if (self->options_.on_quit) self->options_.on_quit();
  if (self->setup_done_ && self->options_.on_exit) self->options_.on_exit();
  if (self->window_) gtk_widget_destroy(GTK_WIDGET(self->window_));
}

// The display is gone, so nothing here may touch GTK: the steps of a quit, then the process ends.
void Shell::lost_display() {
  if (setup_thread_.joinable()) setup_thread_.join();
  bool setup_done = setup_done_;
  {
    std::lock_guard<std::mutex> lock(setup_mu_);
    if (setup_result_ && !*setup_result_) setup_done = true;  // returned, not yet seen here
  }
  if (bridge_) bridge_->queue()->detach();
  if (options_.on_quit) options_.on_quit();
  if (setup_done && options_.on_exit) options_.on_exit();
}

void Shell::create_window() {
  std::filesystem::path data_dir = options_.data_dir ? options_.data_dir() : std::filesystem::path();

  // The page's local storage persists under the data directory.
  WebKitWebsiteDataManager* data = nullptr;
  if (!data_dir.empty()) {
    std::string base = (data_dir / "webkit").string();
    std::string cache = (data_dir / "webkit" / "cache").string();
    data = webkit_website_data_manager_new("base-data-directory", base.c_str(), "base-cache-directory",
                                           cache.c_str(), nullptr);
  } else {
    data = webkit_website_data_manager_new_ephemeral();
  }
  context_ = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);

  webkit_web_context_register_uri_scheme(context_, kScheme, on_scheme_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  if (options_.automation) {
    webkit_web_context_set_automation_allowed(context_, TRUE);
    g_signal_connect(context_, "automation-started", G_CALLBACK(on_automation_started), this);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  startup_trace::install(content);
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                       content, "is-controlled-by-automation", options_.automation ? TRUE : FALSE,
                                       nullptr));
  g_object_unref(content);  // the view holds it

  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  if (options_.automation) {
    // The driver ends its session by closing the view: end the application with it.
    g_signal_connect(view_, "close", G_CALLBACK(+[](WebKitWebView*, gpointer data) {
                       static_cast<Shell*>(data)->quit();
                     }),
                     this);
  }

  // GTK's start-up derives a capitalised class from the program name; set it
  // after that and before the window exists, which takes it when realised.
  gdk_set_program_class(ipc::kIdentifier);
  window_ = GTK_WINDOW(gtk_application_window_new(app_));
  // Ctrl+Q quits as closing the window does, the desktop's own Quit shortcut. The window's
  // accelerators come before the page's keys, the terminal's included.
  GSimpleAction* quit_action = g_simple_action_new("quit", nullptr);
  g_signal_connect(quit_action, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer data) {
                     static_cast<Shell*>(data)->quit();
                   }),
                   this);
  g_action_map_add_action(G_ACTION_MAP(app_), G_ACTION(quit_action));
  g_object_unref(quit_action);
  const char* quit_keys[] = {"<Control>q", nullptr};
  gtk_application_set_accels_for_action(app_, "app.quit", quit_keys);
  gtk_widget_set_name(GTK_WIDGET(window_), "main");
  gtk_window_set_role(window_, "main");
  gtk_window_set_title(window_, ipc::kProductName);
  gtk_window_set_default_size(window_, kWidth, kHeight);
  GdkGeometry geometry{};
  geometry.min_width = kMinWidth;
  geometry.min_height = kMinHeight;
  gtk_window_set_geometry_hints(window_, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  // The interface fills the window; the browser panel, when open, lies over it as an
  // overlay child placed by its margins, so the page around it keeps its clicks.
  overlay_ = GTK_OVERLAY(gtk_overlay_new());
  gtk_container_add(GTK_CONTAINER(overlay_), GTK_WIDGET(view_));
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(overlay_));
  geolocation::attach(view_, window_);
  script_dialogs::attach(view_, window_);
  // The bridge holds the view and its content manager: let go of them before they are destroyed.
  g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* self = static_cast<Shell*>(data);
                     self->events_->set(nullptr);
                     self->bridge_.reset();
                     self->window_ = nullptr;
                     self->view_ = nullptr;
                     self->overlay_ = nullptr;
                   }),
                   this);

  bridge_ = std::make_unique<Bridge>(view_, content, window_, options_.call);
  events_->set(bridge_->event_sink());

  gtk_widget_show_all(GTK_WIDGET(window_));
  startup_trace::mark("load-start");
  webkit_web_view_load_uri(view_, kStartUri);
  // Decoding the icons and handing them to the window manager takes about 15 ms:
  // done while the web process starts, not before the page is asked for.
  set_window_icons(window_);
}

void Shell::on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<Shell*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::optional<app::assets::Asset> asset;
  std::string failure;
  try {
    if (self->options_.assets) asset = self->options_.assets(path ? path : "/");
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!asset) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s",
                                failure.empty() ? "Not found" : failure.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto* bytes_owner = new std::string(std::move(asset->bytes));
  GBytes* bytes = g_bytes_new_with_free_func(bytes_owner->data(), bytes_owner->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, bytes_owner);
  gsize size = g_bytes_get_size(bytes);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);

  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, asset->mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", asset->mime.c_str());
  soup_message_headers_append(headers, "Content-Security-Policy", self->options_.csp.c_str());
  // Only the entry page holds the application's origin. Any other document of the
  // scheme (a subframe) gets an opaque origin, so it can reach neither the top
  // window's bridge nor its document.
  const std::string_view doc_path = path ? path : "/";
  if (asset->mime.rfind("text/html", 0) == 0 && doc_path != "/" && doc_path != "/index.html")
    soup_message_headers_append(headers, "Content-Security-Policy", "sandbox allow-scripts");
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Cache-Control", "no-cache");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

// The window only ever shows the application's own page; links to the outside
// world go through open_external_url.
gboolean Shell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(request);
    if (!is_app_uri(uri) && !(uri && std::strcmp(uri, "about:blank") == 0)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

// A web process that ended (the out-of-memory killer, a crash) leaves the last frame on
// screen answering nothing. The backend keeps its state, so the page is loaded again as on
// a reload; one that ends again at once is not reloaded in a loop: the window says so.
constexpr std::chrono::seconds kEndedAgainWithin{10};

void Shell::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* self = static_cast<Shell*>(data);
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API || !self->view_ || self->failed_) return;
  // Whatever was on its way to the ended page is for nobody now.
  if (self->bridge_) self->bridge_->queue()->next_generation();
  const auto now = std::chrono::steady_clock::now();
  if (self->reloaded_at_ && now - *self->reloaded_at_ < kEndedAgainWithin) {
    self->say_page_ended();
    return;
  }
  self->reload_page();
}

void Shell::reload_page() {
  if (!view_) return;
  reloaded_at_ = std::chrono::steady_clock::now();
  webkit_web_view_load_uri(view_, kStartUri);
}

void Shell::say_page_ended() {
  if (ended_dialog_ || !window_) return;
  GtkWidget* dialog = gtk_message_dialog_new(window_, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                             GTK_MESSAGE_ERROR, GTK_BUTTONS_NONE, "%s", kPageEndedText);
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", kPageEndedDetail);
  gtk_window_set_title(GTK_WINDOW(dialog), ipc::kProductName);
  gtk_dialog_add_button(GTK_DIALOG(dialog), "_Reload", GTK_RESPONSE_ACCEPT);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  ended_dialog_ = dialog;
  g_signal_connect(dialog, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     static_cast<Shell*>(data)->ended_dialog_ = nullptr;
                   }),
                   this);
  // However the dialog is answered, the page is loaded again: a frozen frame helps nobody.
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint, gpointer data) {
                     gtk_widget_destroy(GTK_WIDGET(d));
                     static_cast<Shell*>(data)->reload_page();
                   }),
                   this);
  gtk_widget_show_all(dialog);
}

void Shell::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, ipc::kProductName);
  webkit_application_info_set_version(info, 1, 0, 9);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view",
                   G_CALLBACK(+[](WebKitAutomationSession*, gpointer self) -> WebKitWebView* {
                     return static_cast<Shell*>(self)->view_;
                   }),
                   data);
}

}  // namespace bv::shell

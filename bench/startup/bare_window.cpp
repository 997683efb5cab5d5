// The floor for the start-up benchmark: a bare GTK 3 + WebKitGTK 4.1 window
// that registers the same custom scheme and a script message handler with
// reply, shows one line of text and makes one bridge call once loaded.
//
// With BV_BARE_PANEL=<address> it is also the floor for the browser panel
// benchmark: the view sits in a GtkOverlay, SIGHUP adds a second view on a web
// context of its own (site data in a folder of its own) loading the address, and
// SIGUSR2 destroys that view and its context. Marks: panel-open, panel-loaded,
// panel-closed, and panel-started and panel-committed on the way.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "app/shell/painting.hpp"
#include "app/shell/startup_trace.hpp"

namespace {

constexpr const char* kPage =
    "<!doctype html><html><head><meta charset=utf-8><title>bare</title></head>"
    "<body><p>Bare window</p><script>"
    "window.webkit.messageHandlers.bare.postMessage('ping').then(function (v) { document.title = v; });"
    "</script></body></html>";

void on_scheme(WebKitURISchemeRequest* request, gpointer) {
  GInputStream* stream = g_memory_input_stream_new_from_data(kPage, static_cast<gssize>(std::strlen(kPage)), nullptr);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(std::strlen(kPage)), "text/html");
  g_object_unref(stream);
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  bv::shell::startup_trace::mark("first-call");
  JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value), "pong");
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  bv::shell::startup_trace::mark("first-reply");
  return TRUE;
}

struct Panel {
  GtkOverlay* overlay = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* context = nullptr;
  std::string address;
  std::string data_dir;
};
Panel panel;

void on_panel_load(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event == WEBKIT_LOAD_STARTED) bv::shell::startup_trace::mark("panel-started");
  if (event == WEBKIT_LOAD_COMMITTED) bv::shell::startup_trace::mark("panel-committed");
  if (event == WEBKIT_LOAD_FINISHED) bv::shell::startup_trace::mark("panel-loaded");
}

gboolean open_panel(gpointer) {
  if (!panel.overlay || panel.view) return G_SOURCE_CONTINUE;
  bv::shell::startup_trace::mark("panel-open");
  const std::string cache = panel.data_dir + "/cache";
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", panel.data_dir.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  panel.context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  panel.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", panel.context, nullptr));
  g_signal_connect(panel.view, "load-changed", G_CALLBACK(on_panel_load), nullptr);
  GtkWidget* widget = GTK_WIDGET(panel.view);
  gtk_widget_set_halign(widget, GTK_ALIGN_START);
  gtk_widget_set_valign(widget, GTK_ALIGN_START);
  gtk_widget_set_margin_start(widget, 600);
  gtk_widget_set_margin_top(widget, 60);
  gtk_widget_set_size_request(widget, 560, 680);
  gtk_overlay_add_overlay(panel.overlay, widget);
  gtk_widget_show(widget);
  webkit_web_view_load_uri(panel.view, panel.address.c_str());
  return G_SOURCE_CONTINUE;
}

gboolean close_panel(gpointer) {
  if (!panel.view) return G_SOURCE_CONTINUE;
  gtk_widget_destroy(GTK_WIDGET(panel.view));
  panel.view = nullptr;
  g_clear_object(&panel.context);
  bv::shell::startup_trace::mark("panel-closed");
  return G_SOURCE_CONTINUE;
}

void on_activate(GtkApplication* app, gpointer) {
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, "bvz", on_scheme, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "bvz");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "bvz");

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  bv::shell::startup_trace::install(content);
  g_signal_connect(content, "script-message-with-reply-received::bare", G_CALLBACK(on_message), nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "bare", nullptr);

  GtkWidget* view = GTK_WIDGET(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  g_object_unref(content);
  g_object_unref(context);

  GtkWidget* window = gtk_application_window_new(app);
  gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
  if (!panel.address.empty()) {
    panel.overlay = GTK_OVERLAY(gtk_overlay_new());
    gtk_container_add(GTK_CONTAINER(panel.overlay), view);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(panel.overlay));
  } else {
    gtk_container_add(GTK_CONTAINER(window), view);
  }
  gtk_widget_show_all(window);
  bv::shell::startup_trace::mark("load-start");
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bvz://localhost/index.html");
}

gboolean on_signal(gpointer app) {
  g_application_quit(G_APPLICATION(app));
  return G_SOURCE_CONTINUE;
}

}  // namespace

#include <glib-unix.h>
#include <csignal>

int main(int argc, char** argv) {
  // Paints the way the program does, so the two compare like with like.
  bv::shell::choose_painting();
  GtkApplication* app = gtk_application_new("com.brindlecot.bare", G_APPLICATION_NON_UNIQUE);
  g_signal_connect(app, "activate", G_CALLBACK(on_activate), nullptr);
  g_unix_signal_add(SIGTERM, on_signal, app);
  if (const char* address = std::getenv("BV_BARE_PANEL"); address && *address) {
    panel.address = address;
    const char* data = std::getenv("XDG_DATA_HOME");
    panel.data_dir = std::string(data && *data ? data : "/tmp") + "/bare-panel";
    g_unix_signal_add(SIGHUP, open_panel, nullptr);  // JavaScriptCore takes SIGUSR1 for its collector
    g_unix_signal_add(SIGUSR2, close_panel, nullptr);
  }
  int rc = g_application_run(G_APPLICATION(app), argc, argv);
  g_object_unref(app);
  return rc;
}

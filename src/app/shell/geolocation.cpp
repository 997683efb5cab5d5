/*
 * Answers a web view's geolocation permission requests by putting a question to the user. attach
 * hooks the view's permission signal; its handler filters requests by kind and by page, then gives
 * the ask function a callback that holds the WebKit request. The default ask function shows a GTK
 * dialog and may return before the user has answered, so request and callback live on the heap
 * until a response or the dialog's destruction settles them.
 */
#include "app/shell/geolocation.hpp"

#include <memory>
#include <string_view>
#include <utility>

#include "app/shell/shell.hpp"
#include "ipc/startup.hpp"

namespace bv::shell::geolocation {

namespace {

struct Attached {
  GtkWindow* parent;
  AskFn ask;
};

// Settles one request exactly once: with the answer given, or with a refusal when the
// last holder lets go without answering.
class Decision {
public:
  // Takes its own reference, because the answer may come long after the signal handler has
  // returned.
  explicit Decision(WebKitPermissionRequest* request) : request_(WEBKIT_PERMISSION_REQUEST(g_object_ref(request))) {}
  ~Decision() { settle(false); }
  Decision(const Decision&) = delete;
  Decision& operator=(const Decision&) = delete;

  void settle(bool allow) {
    if (!request_) return;
    // Emptied before WebKit is called, so a second settle, including the destructor's, finds null
    // and does nothing.
    WebKitPermissionRequest* request = std::exchange(request_, nullptr);
    if (allow) webkit_permission_request_allow(request);
    else webkit_permission_request_deny(request);
    g_object_unref(request);
  }

private:
  WebKitPermissionRequest* request_;
};

bool from_own_page(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  if (!uri) return false;
  const std::string_view prefix = std::string_view(kScheme);
  std::string_view u(uri);
  // The colon check stops a longer scheme from matching: with prefix "abc", "abc:x" passes, while
  // "abcd:x" fails at index 3 and a bare "abc" fails on size.
  return u.size() > prefix.size() && u.substr(0, prefix.size()) == prefix && u[prefix.size()] == ':';
}

gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer data) {
  if (!WEBKIT_IS_GEOLOCATION_PERMISSION_REQUEST(request)) return FALSE;
  if (!from_own_page(view)) {
    webkit_permission_request_deny(request);
    return TRUE;
  }
  auto* attached = static_cast<Attached*>(data);
  // Shared because std::function needs a copyable callable; the last copy to go runs the
  // destructor, which denies.
  auto decision = std::make_shared<Decision>(request);
  attached->ask(attached->parent, [decision](bool allow) { decision->settle(allow); });
  return TRUE;
}

struct Pending {
  Answer answer;
  void settle(bool allow) {
    if (!answer) return;
    Answer a = std::move(answer);
    // A moved-from std::function has an unspecified state, so it is cleared explicitly for the
    // test above to hold.
    answer = nullptr;
    a(allow);
  }
};

}  // namespace

void ask_with_dialog(GtkWindow* parent, Answer answer) {
  GtkWidget* dialog = gtk_message_dialog_new(parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                             GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s",
                                             "Allow Brindlecot Vuzi to use this device's location?");
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s",
                                           "It is used only for this weather request.");
  gtk_window_set_title(GTK_WINDOW(dialog), ipc::kProductName);
  gtk_dialog_add_buttons(GTK_DIALOG(dialog), "Don't Allow", GTK_RESPONSE_REJECT, "Allow", GTK_RESPONSE_ACCEPT,
                         nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_REJECT);
  // Used by both handlers below but owned by the "destroy" connection, whose closure notifier
  // deletes it.
  auto* pending = new Pending{std::move(answer)};
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                     static_cast<Pending*>(data)->settle(response == GTK_RESPONSE_ACCEPT);
                     // Must follow settle: destroying emits "destroy", which would otherwise
                     // record a refusal first.
                     gtk_widget_destroy(GTK_WIDGET(d));
                   }),
                   pending);
  // Destroyed without an answer (for example with its window): a refusal.
  g_signal_connect_data(
      dialog, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) { static_cast<Pending*>(data)->settle(false); }),
      pending, +[](gpointer data, GClosure*) { delete static_cast<Pending*>(data); }, GConnectFlags(0));
  gtk_widget_show_all(dialog);
}

void attach(WebKitWebView* view, GtkWindow* parent, AskFn ask) {
  auto* attached = new Attached{parent, std::move(ask)};
  g_signal_connect_data(view, "permission-request", G_CALLBACK(on_permission_request), attached,
                        +[](gpointer data, GClosure*) { delete static_cast<Attached*>(data); }, GConnectFlags(0));
}

}  // namespace bv::shell::geolocation

/*
 * Shows a page's alert, confirm, prompt and before-unload dialogs as GTK message dialogs, and
 * switches GTK between dark and light on the page's command. The signal handler builds the dialog
 * and returns at once, while a heap object keeps WebKit's request until a response or the dialog's
 * destruction answers it. The wording of a question decides which button is the default. The theme
 * command is separate and shares no state with the dialogs.
 */
#include "app/shell/script_dialogs.hpp"

#include <array>
#include <cctype>
#include <string>
#include <utility>

#include "core/error.hpp"
#include "ipc/startup.hpp"

namespace bv::shell::script_dialogs {

namespace {

// The page's request, answered exactly once: with the user's response, or as cancelled
// when the dialog goes away without one (with its window, when the program quits). The
// page's script waits until then.
class Pending {
public:
  enum class Choice { cancel, accept };

  // The added reference keeps the request open after the signal handler returns, so the answer can
  // be given later.
  Pending(WebKitScriptDialog* request, GtkEntry* entry) : request_(webkit_script_dialog_ref(request)), entry_(entry) {}
  ~Pending() { answer(Choice::cancel); }
  Pending(const Pending&) = delete;
  Pending& operator=(const Pending&) = delete;

  void answer(Choice choice) {
    if (!request_) return;
    // Cleared first, so the cancel that follows from "destroy" or the destructor cannot override
    // an answer already given.
    WebKitScriptDialog* request = std::exchange(request_, nullptr);
    const bool accepted = choice == Choice::accept;
    switch (webkit_script_dialog_get_dialog_type(request)) {
      case WEBKIT_SCRIPT_DIALOG_CONFIRM:
      case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
        webkit_script_dialog_confirm_set_confirmed(request, accepted);
        break;
      case WEBKIT_SCRIPT_DIALOG_PROMPT:
        // Left unset, the page's prompt() returns null, as a cancelled prompt does.
        if (accepted) webkit_script_dialog_prompt_set_text(request, gtk_entry_get_text(entry_));
        break;
      case WEBKIT_SCRIPT_DIALOG_ALERT:
        break;
    }
    // Comes after the result is set, since closing lets the page's script go on with whatever the
    // request holds by then.
    webkit_script_dialog_close(request);
    webkit_script_dialog_unref(request);
  }

private:
  WebKitScriptDialog* request_;
  GtkEntry* entry_;  // the prompt's entry, owned by the dialog; null for the other kinds
};

gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* request, gpointer data) {
  // WebDriver reads and answers the dialog WebKit keeps as the view's current one.
  if (webkit_web_view_is_controlled_by_automation(view)) return FALSE;

  const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(request);
  const bool question = type != WEBKIT_SCRIPT_DIALOG_ALERT;
  GtkWidget* dialog = gtk_message_dialog_new(static_cast<GtkWindow*>(data),
                                             GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                             question ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO, GTK_BUTTONS_NONE,
                                             "%s", webkit_script_dialog_get_message(request));
  gtk_window_set_title(GTK_WINDOW(dialog), ipc::kProductName);
  if (question) gtk_dialog_add_button(GTK_DIALOG(dialog), "_Cancel", GTK_RESPONSE_CANCEL);
  GtkWidget* ok = gtk_dialog_add_button(GTK_DIALOG(dialog), "_OK", GTK_RESPONSE_OK);
  // GNOME's guidelines: Return alone never confirms what cannot be taken back.
  const bool destructive = question && is_destructive_question(webkit_script_dialog_get_message(request));
  if (destructive) gtk_style_context_add_class(gtk_widget_get_style_context(ok), "destructive-action");
  // "Delete this note?" makes Cancel the default, while "Open the file?" keeps OK.
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), destructive ? GTK_RESPONSE_CANCEL : GTK_RESPONSE_OK);

  GtkEntry* entry = nullptr;
  if (type == WEBKIT_SCRIPT_DIALOG_PROMPT) {
    entry = GTK_ENTRY(gtk_entry_new());
    const char* initial = webkit_script_dialog_prompt_get_default_text(request);
    // The default text can be null, which gtk_entry_set_text does not accept.
    gtk_entry_set_text(entry, initial ? initial : "");
    // Return in the entry answers OK, as in the other dialogs.
    gtk_entry_set_activates_default(entry, TRUE);
    gtk_box_pack_end(GTK_BOX(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog))), GTK_WIDGET(entry),
                     FALSE, FALSE, 0);
    gtk_widget_grab_focus(GTK_WIDGET(entry));
  }

  // Both handlers use this object; the "destroy" connection owns it and frees it through its
  // closure notifier.
  auto* pending = new Pending(request, entry);
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                     // Every response other than OK, such as closing the window, counts as cancel.
                     static_cast<Pending*>(data)->answer(response == GTK_RESPONSE_OK ? Pending::Choice::accept
                                                                                     : Pending::Choice::cancel);
                     // Destroyed only after answering, because a prompt's answer reads its text
                     // from the entry inside this dialog. The "destroy" handler then finds the
                     // request already settled.
                     gtk_widget_destroy(GTK_WIDGET(d));
                   }),
                   pending);
  g_signal_connect_data(
      dialog, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
        static_cast<Pending*>(data)->answer(Pending::Choice::cancel);
      }),
      pending, +[](gpointer data, GClosure*) { delete static_cast<Pending*>(data); }, GConnectFlags(0));
  gtk_widget_show_all(dialog);
  // TRUE claims the signal, so WebKit shows no dialog of its own; the reference in Pending keeps
  // the request waiting.
  return TRUE;
}

}  // namespace

void attach(WebKitWebView* view, GtkWindow* parent) {
  // The parent is passed as a bare pointer with no reference taken, so it must stay valid as long
  // as the view can emit this signal.
  g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog), parent);
}

// Looks for listed words in any letter case, each standing as a word or with one of four endings.
// "Merged" matches as "merge" plus "d"; "undelete" fails on the letter before it, and "clearly" on
// its ending "ly".
bool is_destructive_question(std::string_view message) {
  static constexpr std::array<std::string_view, 8> kWords = {"delete", "clear",  "remove", "discard",
                                                              "revoke", "merge", "erase",  "trusting"};
  std::string lower(message);
  // The cast matters for non-ASCII text: std::tolower is undefined for negative values other than
  // EOF, which a plain char may hold.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto letter = [](char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; };
  for (std::string_view word : kWords) {
    // A rejected hit does not end the search: in "unclear: clear it" the hit at 2 follows a
    // letter, and the next one at 9 matches.
    for (size_t at = lower.find(word); at != std::string::npos; at = lower.find(word, at + 1)) {
      // A word's start, and its end or an inflection of it ("deletes", "merged").
      if (at > 0 && letter(lower[at - 1])) continue;
      // A hit lies wholly inside the text, so the offset is at most its length, and a word at the
      // very end gives an empty rest.
      std::string_view rest = std::string_view(lower).substr(at + word.size());
      size_t tail = 0;
      while (tail < rest.size() && letter(rest[tail])) ++tail;
      std::string_view ending = rest.substr(0, tail);
      if (ending.empty() || ending == "s" || ending == "d" || ending == "ed" || ending == "ing") return true;
    }
  }
  return false;
}

void follow_page_theme(std::string_view theme) {
  if (theme != "dark" && theme != "light") throw Error("Unknown theme");
  // GTK settings belong to the main thread. This runs the callback at once if the caller can own
  // the default context and otherwise queues it there, so the function may return before the theme
  // changes. The flag travels inside the pointer, so nothing needs freeing and the theme text need
  // not outlive the call.
  g_main_context_invoke(
      nullptr,
      +[](gpointer dark) -> gboolean {
        // There are no default settings without a display; the change is then skipped.
        if (GtkSettings* settings = gtk_settings_get_default())
          g_object_set(settings, "gtk-application-prefer-dark-theme", GPOINTER_TO_INT(dark), nullptr);
        return G_SOURCE_REMOVE;
      },
      GINT_TO_POINTER(theme == "dark" ? TRUE : FALSE));
}

void register_commands(ipc::Dispatcher& dispatcher) {
  dispatcher.bind("set_window_theme", [](const ipc::Args& args) -> Json {
    // An unknown theme leaves here as an Error, so null is returned only for "dark" or "light".
    follow_page_theme(args.text("theme"));
    return nullptr;
  });
}

}  // namespace bv::shell::script_dialogs

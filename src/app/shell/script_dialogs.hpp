#pragma once
// The page's alert(), confirm() and prompt(): WebKit asks the shell to show them, and
// the shell answers with the desktop's own message dialog over the main window, named
// after the program. WebKit's own dialog names the page's address, which means nothing
// to the user.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace bv::shell::script_dialogs {

// Answers the view's script dialogs with a modal message dialog transient for `parent`,
// titled with the product name, the page's message as its text: OK alone for an alert;
// Cancel and OK, OK the default, for a confirmation, a prompt (with an entry holding the
// page's default text) and a leave-page question. Cancel, Escape or closing the dialog
// answers false, or null for a prompt. The page waits while the dialog is open; the
// program's own loop keeps running. While a WebDriver session controls the view its
// dialogs stay WebKit's own, which the session reads and answers.
void attach(WebKitWebView* view, GtkWindow* parent);

}  // namespace bv::shell::script_dialogs

#pragma once
// The page's alert(), confirm() and prompt(): WebKit asks the shell to show them, and
// the shell answers with the desktop's own message dialog over the main window, named
// after the program. WebKit's own dialog names the page's address, which means nothing
// to the user.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string_view>

#include "ipc/dispatcher.hpp"

namespace bv::shell::script_dialogs {

// Answers the view's script dialogs with a modal message dialog transient for `parent`,
// titled with the product name, the page's message as its text: OK alone for an alert;
// Cancel and OK for a confirmation, a prompt (with an entry holding the page's default
// text) and a leave-page question, OK the default unless the question is destructive
// (is_destructive_question), where Cancel is. Cancel, Escape or closing the dialog
// answers false, or null for a prompt. The page waits while the dialog is open; the
// program's own loop keeps running. While a WebDriver session controls the view its
// dialogs stay WebKit's own, which the session reads and answers.
void attach(WebKitWebView* view, GtkWindow* parent);

// True when a question deletes, clears, removes, discards, revokes, merges or stops trusting
// something: a whole word of these, in any case, anywhere in the message. Return alone must
// not do that, so its dialog defaults to Cancel.
bool is_destructive_question(std::string_view message);

// Has the dialogs (and the window parts) GTK draws follow the page's theme, "dark" or
// "light"; any other value throws "Unknown theme". Callable from any thread.
void follow_page_theme(std::string_view theme);

// "set_window_theme" {theme}: follow_page_theme, for the page whenever its theme applies.
void register_commands(ipc::Dispatcher& dispatcher);

}  // namespace bv::shell::script_dialogs

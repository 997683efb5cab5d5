#pragma once
// The page's location requests: WebKit asks the shell for permission and the shell
// asks the user. A refusal, a question left unanswered, or a machine without a location
// service makes the page's request fail.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>

namespace bv::shell::geolocation {

// Hands the user's answer back: true allows. Dropping the last copy without calling it
// counts as a refusal.
using Answer = std::function<void(bool allow)>;
using AskFn = std::function<void(GtkWindow* parent, Answer answer)>;

// A small modal question over the window: "Allow" or "Don't Allow"; closing it refuses.
void ask_with_dialog(GtkWindow* parent, Answer answer);

// Answers the view's geolocation permission requests by asking; every other permission
// request keeps WebKit's own handling. Requests from pages outside the application's own
// scheme are refused without asking.
void attach(WebKitWebView* view, GtkWindow* parent, AskFn ask = ask_with_dialog);

}  // namespace bv::shell::geolocation

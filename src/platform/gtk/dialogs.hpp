#pragma once
// Native open and save dialogs (GtkFileChooserNative, which uses the desktop
// portal when there is one). Options as the page passes them: title,
// defaultPath, directory, multiple, filters [{name, extensions}].
#include <gtk/gtk.h>

#include <functional>

#include "core/json.hpp"

namespace bv::platform::gtk {

// `done` runs on the GTK thread with a path, an array of paths (multiple), or null (cancelled).
void open_dialog(GtkWindow* parent, const Json& options, std::function<void(Json)> done);
// `done` runs on the GTK thread with the chosen path or null.
void save_dialog(GtkWindow* parent, const Json& options, std::function<void(Json)> done);

}  // namespace bv::platform::gtk

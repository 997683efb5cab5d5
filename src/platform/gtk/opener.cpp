/*
 * Hands a URI to GIO's default handler and turns a failure into a thrown Error, freeing the GError
 * after copying its text.
 */
#include "platform/gtk/opener.hpp"

#include <gio/gio.h>

#include "core/error.hpp"

namespace bv::platform::gtk {

void launch_default_for_uri(const std::string& uri) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return;
  std::string text = error ? error->message : "Could not open the link";
  if (error) g_error_free(error);
  throw Error(text);
}

}  // namespace bv::platform::gtk

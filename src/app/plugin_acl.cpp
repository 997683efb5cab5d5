/*
 * Sorts command names into four known plugin calls, other plugin calls and non-plugin names, and
 * words the refusal.
 */
#include "app/plugin_acl.hpp"

namespace bv::app {

PluginCall classify_plugin_call(std::string_view name) {
  if (!name.starts_with("plugin:")) return PluginCall::NotPlugin;
  if (name == "plugin:dialog|open") return PluginCall::DialogOpen;
  if (name == "plugin:dialog|save") return PluginCall::DialogSave;
  if (name == "plugin:event|listen") return PluginCall::EventListen;
  if (name == "plugin:event|unlisten") return PluginCall::EventUnlisten;
  // Matching is exact, so an unlisted plugin command ends here.
  return PluginCall::Refused;
}

std::string acl_refusal(std::string_view name) {
  return "Command " + std::string(name) + " not allowed by ACL";
}

}  // namespace bv::app

#pragma once
// The page's permissions towards the shell's own plug-in commands ("plugin:<name>|<command>").
// The program's own commands are not plug-in commands and are not subject to this list.
#include <string>
#include <string_view>

namespace bv::app {

enum class PluginCall {
  NotPlugin,     // an ordinary command name
  DialogOpen,    // "plugin:dialog|open"
  DialogSave,    // "plugin:dialog|save"
  EventListen,   // "plugin:event|listen"
  EventUnlisten, // "plugin:event|unlisten"
  Refused,       // any other plug-in command
};

PluginCall classify_plugin_call(std::string_view name);

// "Command {} not allowed by ACL".
std::string acl_refusal(std::string_view name);

}  // namespace bv::app

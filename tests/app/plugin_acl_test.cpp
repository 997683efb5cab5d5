/*
 * Checks how classify_plugin_call sorts command names into granted plugin calls, refused plugin
 * calls and ordinary commands, and the exact text acl_refusal gives for a refused one.
 */
#include "app/plugin_acl.hpp"

#include <gtest/gtest.h>

namespace bv::app {
namespace {

TEST(PluginAcl, OnlyDialogsAndEventsAreGranted) {
  struct Case { const char* name; PluginCall expected; };
  // Matching is exact and case-sensitive: "plugin:Dialog|open" and a name with a trailing space
  // are refused, while "Plugin:dialog|open" lacks the lower-case prefix and so counts as no plugin
  // call.
  for (const auto& c : std::vector<Case>{
           {"plugin:dialog|open", PluginCall::DialogOpen},
           {"plugin:dialog|save", PluginCall::DialogSave},
           {"plugin:event|listen", PluginCall::EventListen},
           {"plugin:event|unlisten", PluginCall::EventUnlisten},
           {"plugin:dialog|message", PluginCall::Refused},
           {"plugin:dialog|ask", PluginCall::Refused},
           {"plugin:opener|open_url", PluginCall::Refused},
           {"plugin:updater|check", PluginCall::Refused},
           {"plugin:Dialog|open", PluginCall::Refused},
           {"plugin:dialog|open ", PluginCall::Refused},
           {"open_external_url", PluginCall::NotPlugin},
           {"Plugin:dialog|open", PluginCall::NotPlugin},
       })
    EXPECT_EQ(classify_plugin_call(c.name), c.expected) << c.name;
  EXPECT_EQ(acl_refusal("plugin:opener|open_url"), "Command plugin:opener|open_url not allowed by ACL");
}

}  // namespace
}  // namespace bv::app

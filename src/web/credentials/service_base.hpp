#pragma once
// Where the Brave Search and Vercel clients send their requests. The real service is the
// default; an override (an environment variable, for trying the program against a stand-in
// server) is taken only when it names that same https host or a loopback address of this
// computer, so no setting can send a key or token anywhere else.
#include <optional>
#include <string>
#include <string_view>

namespace bv::web_tools {

// `real` is "https://host" without a path. The override is used when it is an http(s)
// address without credentials, query or fragment whose host is 127.0.0.0/8 or [::1], or
// https on `real`'s host and port; a trailing "/" is dropped. Anything else gives `real`.
std::string service_base(std::optional<std::string_view> override_base, std::string_view real);

// The same with the override read from the environment variable `variable`.
std::string service_base_from_environment(std::string_view variable, std::string_view real);

}  // namespace bv::web_tools

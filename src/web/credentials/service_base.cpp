/*
 * Decides which base address a service client uses, falling back to the real one whenever an
 * override breaks a rule. The environment variant adds a note on stderr when a set value was not
 * taken.
 */
#include "web/credentials/service_base.hpp"

#include <cstdio>
#include <cstdlib>

#include "core/url.hpp"

namespace bv::web_tools {

std::string service_base(std::optional<std::string_view> override_base, std::string_view real) {
  const std::string fallback(real);
  if (!override_base || override_base->empty()) return fallback;
  auto wanted = url::parse(*override_base);
  auto actual = url::parse(real);
  if (!wanted || !actual || wanted->has_credentials() || wanted->query || wanted->fragment || !wanted->host)
    return fallback;
  if (wanted->scheme != "http" && wanted->scheme != "https") return fallback;
  const std::string host = wanted->host_text();
  // Loopback may use plain http and any port, while the real host must keep https and its own
  // port.
  const bool loopback = url::is_ipv4_loopback(host) || host == "[::1]";
  const bool same_service =
      wanted->scheme == "https" && host == actual->host_text() && wanted->port == actual->port;
  if (!loopback && !same_service) return fallback;
  // Trailing slashes go so that a path starting with "/" can be appended without doubling it.
  std::string base = wanted->href();
  while (base.ends_with("/")) base.pop_back();
  return base;
}

std::string service_base_from_environment(std::string_view variable, std::string_view real) {
  // Copied into a string because getenv needs a terminating null, which a string_view does not
  // promise.
  const char* value = std::getenv(std::string(variable).c_str());
  if (!value || !*value) return std::string(real);
  std::string base = service_base(std::string_view(value), real);
  if (base == real && std::string_view(value) != real)
    std::fprintf(stderr, "%s ignored: only %s or a loopback address is accepted\n", std::string(variable).c_str(),
                 std::string(real).c_str());
  return base;
}

}  // namespace bv::web_tools

/*
 * Chooses each service secret from the credential store or the environment and reports it without
 * exposing it whole. Selection feeds the status records, which carry only the source and the last
 * characters. Nothing is cached here: the handlers share one set of sources and select afresh on
 * each call, so a deletion shows in the next status, which may then name the environment variable
 * as the source.
 */
#include "web/credentials/credentials.hpp"

#include <cstdlib>

#include "core/error.hpp"
#include "core/redact.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "ipc/dispatcher.hpp"

namespace bv::credentials {
namespace {

bool blank(std::string_view value) { return text::trim(value).empty(); }

std::string replace_all(std::string text, std::string_view what, std::string_view with) {
  // An empty search text matches at every position, so the loop below would never end.
  if (what.empty()) return text;
  // The search resumes after the inserted text, so a value that also occurs inside the marker is
  // not replaced again without end.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
  return text;
}

}  // namespace

Sources system_sources() {
  Sources s;
  s.store = secret_store::system_store();
  s.environment = [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (!value) return std::nullopt;
    return std::string(value);
  };
  return s;
}

std::optional<Selected> select(const Sources& sources, const Secret& secret) {
  if (sources.store) {
    try {
      auto stored = sources.store->lookup(secret.account);
      // A stored item that is blank or invalid UTF-8 does not end the selection; the environment
      // is tried next.
      if (stored && utf8::is_valid(*stored) && !blank(*stored)) return Selected{*stored, "keychain"};
    } catch (const Error&) {
      // An unreachable or locked store leaves the environment to decide.
    }
  }
  if (sources.environment) {
    auto value = sources.environment(secret.environment);
    if (value && utf8::is_valid(*value) && !blank(*value)) return Selected{*value, "env"};
  }
  return std::nullopt;
}

void validate(std::string_view value, const Secret& secret, std::string_view sentence) {
  // Limits count characters, not bytes: twenty "é" take 40 bytes but meet a minimum of 20. Both
  // bounds are inclusive.
  const std::u32string chars = utf8::decode(value);
  bool ok = utf8::is_valid(value) && chars.size() >= secret.min_chars && chars.size() <= secret.max_chars;
  for (char32_t c : chars) ok = ok && !text::is_whitespace(c);
  if (!ok) throw Error(std::string(sentence));
}

std::string last4(std::string_view value) {
  const std::u32string chars = utf8::decode(value);
  // For "abcdef" this is 6 - 4 = 2, giving "cdef"; the size test keeps the unsigned subtraction
  // from wrapping on shorter values.
  const std::size_t from = chars.size() > 4 ? chars.size() - 4 : 0;
  return utf8::encode(std::u32string_view(chars).substr(from));
}

Json status(const std::optional<Selected>& selected) {
  Json j = Json::object();
  j["configured"] = selected.has_value();
  j["source"] = selected ? selected->source : std::string("none");
  j["last4"] = selected ? last4(selected->value) : std::string();
  return j;
}

std::string safe_error(std::string_view text, std::string_view value) {
  // The second pass matches the exact value, so it is hidden even where the redactor does not
  // recognise its shape.
  return replace_all(redact::redact(text), value, redact::kMarker);
}

void remove(const Sources& sources, const Secret& secret, std::string_view sentence) {
  if (!sources.store) throw Error(std::string(secret_store::kStoreFailed));
  try {
    sources.store->clear(secret.account);
  } catch (const Error&) {
    // The store's own error text is dropped and only the caller's sentence goes out.
    throw Error(redact::redact(sentence));
  }
}

void register_commands(ipc::Dispatcher& d, Sources sources) {
  auto shared = std::make_shared<const Sources>(std::move(sources));
  d.bind("brave_key_status", [shared](const ipc::Args&) { return status(select(*shared, kBraveKey)); });
  d.bind("brave_key_delete", [shared](const ipc::Args&) {
    remove(*shared, kBraveKey, kBraveDeleteFailed);
    return Json(nullptr);
  });
  d.bind("web_search_status", [shared](const ipc::Args&) {
    Json j = Json::object();
    j["configured"] = true;
    // Search counts as configured even without a key, because DuckDuckGo is then the provider.
    j["provider"] = select(*shared, kBraveKey) ? "Brave Search" : "DuckDuckGo";
    return j;
  });
  d.bind("vercel_token_status", [shared](const ipc::Args&) { return status(select(*shared, kVercelToken)); });
  d.bind("vercel_token_delete", [shared](const ipc::Args&) {
    remove(*shared, kVercelToken, secret_store::kStoreFailed);
    return Json(nullptr);
  });
}

}  // namespace bv::credentials

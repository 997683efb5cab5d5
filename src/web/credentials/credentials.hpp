#pragma once
// The two service secrets (the Brave Search key and the Vercel token): which one is
// selected and from where, their format rules, and the status records and commands
// that show them. The whole value never leaves this process's memory through IPC, a
// log or an error sentence: status records carry its last four characters only.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "platform/secret_store.hpp"

namespace bv::ipc {
class Dispatcher;
}

namespace bv::credentials {

struct Secret {
  std::string account;      // the credential store's account
  std::string environment;  // the fallback variable
  std::size_t min_chars = 20;
  std::size_t max_chars = 100;
};
inline const Secret kBraveKey{"brave-search-api-key", "BRAVE_SEARCH_API_KEY", 20, 100};
inline const Secret kVercelToken{"vercel-token", "VERCEL_TOKEN", 20, 200};

inline constexpr std::string_view kBraveFormat = "Brave Search API keys must be 20–100 characters with no whitespace";
inline constexpr std::string_view kVercelFormat = "Vercel tokens must be 20–200 characters with no whitespace";
inline constexpr std::string_view kBraveDeleteFailed =
    "Could not delete the Brave Search key from the operating system credential store";

// A selected value and where it came from: "keychain" (the credential store) or "env".
struct Selected {
  std::string value;
  std::string source;
};

// Where selection reads from; tests give a fake store and environment.
struct Sources {
  std::shared_ptr<secret_store::SecretStore> store;
  std::function<std::optional<std::string>(const std::string& name)> environment;
};
Sources system_sources();

// The credential store's item when it reads and is not blank, else the environment
// variable when set, valid UTF-8 and not blank, else nothing. Values are returned as
// stored; store failures count as no item and are not reported.
std::optional<Selected> select(const Sources& sources, const Secret& secret);

// Throws `sentence` unless the value has min..max characters and no white space.
void validate(std::string_view value, const Secret& secret, std::string_view sentence);

// The last four characters (all of them when fewer).
std::string last4(std::string_view value);

// {configured, source, last4}; "none" and "" when nothing is selected.
Json status(const std::optional<Selected>& selected);

// The text redacted, then every occurrence of the value replaced by the marker.
std::string safe_error(std::string_view text, std::string_view value);

// Removes the store's item; a missing item is success. Throws `sentence`, made safe.
void remove(const Sources& sources, const Secret& secret, std::string_view sentence);

// Binds brave_key_status, brave_key_delete, web_search_status, vercel_token_status and
// vercel_token_delete, all run on the delivering thread.
void register_commands(ipc::Dispatcher& dispatcher, Sources sources);

}  // namespace bv::credentials

#pragma once
// The desktop's credential store (the Secret Service, through libsecret): one secret per
// account under the service "Brindlecot Vuzi". Items are matched on those two attributes
// alone, whichever schema wrote them (secret-tool writes the generic one). No call unlocks
// a collection or asks the user anything: a locked item counts as missing and is left as
// it is.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace bv::secret_store {

inline constexpr std::string_view kService = "Brindlecot Vuzi";
inline constexpr std::string_view kStoreFailed = "Could not access the operating system credential store";
inline constexpr std::chrono::seconds kCallLimit{5};

class SecretStore {
public:
  virtual ~SecretStore() = default;
  // The stored value, or nothing when there is no usable item. Throws bv::Error
  // (kStoreFailed) when the store cannot be asked.
  virtual std::optional<std::string> lookup(std::string_view account) = 0;
  // Gives the account the value: one unlocked matching item takes it and every other
  // unlocked one is removed (a new item when there was none), so a lookup finds this
  // value. Throws bv::Error (kStoreFailed) on failure.
  virtual void store(std::string_view account, std::string_view value) = 0;
  // Removes every unlocked matching item; none is success. Throws bv::Error (kStoreFailed).
  virtual void clear(std::string_view account) = 0;
};

// The session's Secret Service. Every call runs on a worker thread of its own and is
// abandoned (and its D-Bus call cancelled) after `limit` or when the calling thread's
// cancel (cancel::current, raised at quit) fires, so a store that hangs never holds a
// command or the quit.
std::shared_ptr<SecretStore> system_store(std::chrono::milliseconds limit = kCallLimit);

}  // namespace bv::secret_store

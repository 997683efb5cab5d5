#pragma once
// A credential store in memory, with switches that make each operation fail as an
// unreachable or broken Secret Service would.
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "platform/secret_store.hpp"

namespace bv::fake {

class SecretStore final : public secret_store::SecretStore {
public:
  bool unavailable = false;  // every operation fails
  bool fail_writes = false;
  bool fail_deletes = false;

  std::optional<std::string> lookup(std::string_view account) override {
    std::lock_guard lock(mu_);
    if (unavailable) throw Error(std::string(secret_store::kStoreFailed));
    auto it = items_.find(std::string(account));
    if (it == items_.end()) return std::nullopt;
    return it->second;
  }
  void store(std::string_view account, std::string_view value) override {
    std::lock_guard lock(mu_);
    if (unavailable || fail_writes) throw Error(std::string(secret_store::kStoreFailed));
    items_[std::string(account)] = std::string(value);
  }
  void clear(std::string_view account) override {
    std::lock_guard lock(mu_);
    if (unavailable || fail_deletes) throw Error(std::string(secret_store::kStoreFailed));
    items_.erase(std::string(account));
  }
  bool holds(const std::string& account) const {
    std::lock_guard lock(mu_);
    return items_.count(account) > 0;
  }

private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> items_;  // guarded by mu_
};

}  // namespace bv::fake

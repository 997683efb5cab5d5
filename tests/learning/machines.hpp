#pragma once
// Installations for the role tests: each has its own data folder and engine database,
// as two machines would.
#include <filesystem>
#include <memory>
#include <string>

#include "learning/keys.hpp"
#include "store/db.hpp"
#include "support/test_support.hpp"

namespace bv::test {

struct Machine {
  TempDir dir;
  std::unique_ptr<db::EngineDb> db = db::EngineDb::open_in(dir.path());
  std::filesystem::path key_path() const { return dir.path() / std::string(updates::kKeyFileName); }

  template <typename F>
  decltype(auto) with(F&& f) {
    return db->with(std::forward<F>(f));
  }
  std::int64_t count(const char* sql) {
    return db->with([&](db::Connection& c) {
      auto st = c.prepare(sql);
      st.step();
      return st.integer(0);
    });
  }
  // Every trusted key row and the stored certificate, for "nothing changed" checks.
  std::string trust_and_certificate() {
    return db->with([](db::Connection& c) {
      std::string out;
      auto st = c.prepare("SELECT key_id || '|' || public_key || '|' || label FROM trusted_keys ORDER BY rowid");
      while (st.step()) out += st.text(0) + "\n";
      auto cert = c.prepare("SELECT value FROM engine_settings WHERE key = 'node_role_certificate'");
      out += cert.step() ? cert.text(0) : std::string("<no certificate>");
      return out;
    });
  }
};

}  // namespace bv::test

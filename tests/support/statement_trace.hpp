#pragma once
// Records every statement that connections opened while a StatementTrace lives finish, and
// reads their query plans back on a connection of its own: a test shows which rows a
// path reads by what SQLite plans for it, not by how long it takes.
#include <sqlite3.h>

#include <filesystem>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "store/db.hpp"

namespace bv::test {

class StatementTrace {
public:
  StatementTrace() {
    instance() = this;
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(&install));
  }
  ~StatementTrace() {
    sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&install));
    instance() = nullptr;
  }
  StatementTrace(const StatementTrace&) = delete;
  StatementTrace& operator=(const StatementTrace&) = delete;

  // The statements finished since the last take, in order, as written (parameters unbound).
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::exchange(seen_, {});
  }

  // The plan's lines ("SEARCH t USING INDEX i (a=?)", ...) of `sql` on `file`.
  static std::vector<std::string> plan(const std::filesystem::path& file, const std::string& sql) {
    auto c = db::Connection::open(file);
    auto st = c.prepare("EXPLAIN QUERY PLAN " + sql);
    std::vector<std::string> lines;
    while (st.step()) lines.push_back(st.text(3));
    return lines;
  }

  // The lines of `sql`'s plan that read every row of one of `tables`: a plain or covering
  // scan, or a full-text table scanned with no constraint. Aliases are resolved by the text.
  static std::vector<std::string> scans_of(const std::filesystem::path& file, const std::string& sql,
                                           const std::set<std::string>& tables) {
    std::vector<std::string> out;
    static const std::regex scan(R"(^SCAN (\w+)(.*)$)");
    static const std::regex constrained(R"(VIRTUAL TABLE INDEX \d+:\S+)");
    for (const auto& line : plan(file, sql)) {
      std::smatch m;
      if (!std::regex_match(line, m, scan)) continue;
      if (std::regex_search(line, constrained)) continue;
      if (tables.count(table_of(sql, m[1].str()))) out.push_back(line);
    }
    return out;
  }

private:
  static StatementTrace*& instance() {
    static StatementTrace* current = nullptr;
    return current;
  }

  static std::string table_of(const std::string& sql, const std::string& name) {
    std::smatch m;
    const std::regex alias(R"((?:FROM|JOIN|UPDATE)\s+(\w+)\s+(?:AS\s+)?)" + name + R"(\b)", std::regex::icase);
    if (std::regex_search(sql, m, alias)) return m[1].str();
    return name;
  }

  static int install(sqlite3* db, char**, const void*) {
    sqlite3_trace_v2(db, SQLITE_TRACE_PROFILE, &on_profile, nullptr);
    return SQLITE_OK;
  }

  static int on_profile(unsigned, void*, void* stmt, void*) {
    StatementTrace* self = instance();
    const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
    if (!self || !sql) return 0;
    std::lock_guard<std::mutex> lock(self->mu_);
    self->seen_.emplace_back(sql);
    return 0;
  }

  std::mutex mu_;
  std::vector<std::string> seen_;
};

}  // namespace bv::test

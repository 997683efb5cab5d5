#include "changes/journal.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include "changes/workspace_lock.hpp"
#include "core/error.hpp"
#include "core/hash.hpp"
#include "core/ids.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/sensitive.hpp"
#include "store/events.hpp"

namespace fs = std::filesystem;

namespace bv::changeset {
namespace {

std::mutex g_observer_mu;  // guards g_observer; held to set or copy it, never while it runs
Observer g_observer;

void notify(std::string_view kind, const std::string& path) {
  Observer o;
  {
    std::lock_guard<std::mutex> lock(g_observer_mu);
    o = g_observer;
  }
  if (o) o(Step{kind, path});
}

std::string sys_text(int err) { return std::strerror(err); }

[[noreturn]] void fail_errno(int err) { throw Error(sys_text(err)); }

// The process umask, read without changing it (other threads may be creating files).
mode_t current_umask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) == 0) return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
  }
  // Without /proc the umask is swapped and put back, by one caller at a time.
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  mode_t m = ::umask(022);
  ::umask(m);
  return m;
}

void fsync_folder(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) fail_errno(errno);
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) fail_errno(err);
  notify("folder_synced", dir.string());
}

// Creates the missing folders of the chain, each made durable in its parent.
void create_folders(const fs::path& dir) {
  std::vector<fs::path> missing;
  for (fs::path d = dir; !d.empty(); d = d.parent_path()) {
    struct stat st;
    if (::stat(d.c_str(), &st) == 0) break;
    if (errno != ENOENT) fail_errno(errno);
    missing.push_back(d);
    if (d == d.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0777) != 0 && errno != EEXIST) fail_errno(errno);
    notify("folder_created", it->string());
    fsync_folder(it->has_parent_path() ? it->parent_path() : fs::path("."));
  }
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fail_errno(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Moves `from` to `to` only when nothing is at `to`.
int move_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return errno;
  // File systems without the flag: a hard link fails the same way on an existing target.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

bool present(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// The folder's sync after a move or delete: the change has happened whatever it answers.
void sync_after_landing(const fs::path& dir) {
  try {
    fsync_folder(dir);
  } catch (const Error& e) {
    throw LandedError(e.what());
  }
}

void remove_file(const fs::path& path) {
  if (::unlink(path.c_str()) != 0) fail_errno(errno);
  notify("removed", path.string());
  sync_after_landing(path.parent_path());
}

// A link, FIFO, socket or device at the path (itself not followed): it reads as no file,
// yet a change would replace or remove it. A folder there makes the write fail instead.
bool irregular(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
}

// Puts one state of a change (`text`, or no file) at `file`; `how` is CreateNew when
// nothing is there now, `mode` the bits to give it (else those write_atomic picks).
// LandedError passes out: the caller counts the change as done.
void put_state(const fs::path& file, const std::optional<std::string>& text, WriteMode how,
               std::optional<unsigned> mode = std::nullopt) {
  if (!text)
    remove_file(file);
  else
    write_atomic(file, *text, how, mode);
}

// The permission bits of the regular file at `file`, if it is one.
std::optional<unsigned> mode_bits(const fs::path& file) {
  struct stat st;
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<unsigned>(st.st_mode & 07777);
}

// The mode that puts a file at `file` as things stand there now.
WriteMode mode_at(const fs::path& file) { return present(file) ? WriteMode::Replace : WriteMode::CreateNew; }

bool plain_relative(const fs::path& rel) {
  if (rel.empty() || rel.is_absolute()) return false;
  for (const auto& c : rel) {
    if (c.empty() || c == "." || c == "..") return false;
  }
  return true;
}

enum class Place { Inside, Outside, Invalid };

// Where the folder of `ws/rel` lies: its nearest existing ancestor is resolved and must
// be inside the canonical workspace. Only plain names are walked over, so ".." can never
// climb out of a folder that does not exist yet. Throws bv::Error with an I/O text.
Place place_of(const fs::path& canonical_ws, const fs::path& ws, const std::string& rel) {
  if (workspace::has_control_character(rel)) return Place::Invalid;
  fs::path relative(rel);
  if (relative.is_absolute()) return Place::Outside;
  fs::path file = ws / relative;
  if (!file.has_parent_path() || relative.empty()) return Place::Invalid;
  fs::path dir = file.parent_path();
  const bool plain = plain_relative(relative);
  while (true) {
    struct stat st;
    if (::stat(dir.c_str(), &st) == 0) break;
    const int err = errno;
    if (err != ENOENT && err != ENOTDIR) throw Error(sys_text(err));
    if (!plain) return Place::Outside;
    if (dir == ws || !paths::lies_within(ws, dir)) return Place::Invalid;
    dir = dir.parent_path();
  }
  std::error_code ec;
  fs::path real = fs::canonical(dir, ec);
  if (ec) throw Error(ec.message());
  return paths::lies_within(canonical_ws, real) ? Place::Inside : Place::Outside;
}

fs::path canonical_or_self(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  return ec ? p : c;
}

}  // namespace

void remove_staging_files(const fs::path& dir) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    if (!ids::is_staging_name(p.filename().string())) continue;
    struct stat st;
    if (::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(p.c_str());
  }
}

void report_step(std::string_view kind, const std::string& path) { notify(kind, path); }

void set_observer(Observer observer) {
  std::lock_guard<std::mutex> lock(g_observer_mu);
  g_observer = std::move(observer);
}

std::optional<std::string> current_hash(const fs::path& file) {
  // Non-blocking so that a FIFO put in a file's place cannot stall the caller.
  int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  hash::Sha256 h;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    h.update(std::string_view(buf, static_cast<std::size_t>(n)));
  }
  ::close(fd);
  return h.hex_final();
}

std::string comparable_hash(const fs::path& file) {
  auto h = current_hash(file);
  return h ? *h : std::string(kDeleted);
}

void write_atomic(const fs::path& path, std::string_view bytes, WriteMode how, std::optional<unsigned> wanted_mode) {
  if (!path.has_parent_path() || !path.has_filename()) throw Error("Invalid path");
  const bool create_new = how == WriteMode::CreateNew;
  const fs::path dir = path.parent_path();
  if (create_new) create_folders(dir);

  mode_t mode = 0666 & ~current_umask();
  if (wanted_mode) {
    mode = static_cast<mode_t>(*wanted_mode & 07777);
  } else if (!create_new) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
  }

  const fs::path tmp = dir / ids::staging_name();
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) fail_errno(errno);
  try {
    write_all(fd, bytes);
    notify("staged", tmp.string());
    if (::fchmod(fd, mode) != 0) fail_errno(errno);
    if (::fsync(fd) != 0) fail_errno(errno);
    notify("file_synced", tmp.string());
    int rc = ::close(fd);
    fd = -1;
    if (rc != 0) fail_errno(errno);
    if (create_new) {
      if (int err = move_no_replace(tmp, path)) fail_errno(err);
    } else if (::rename(tmp.c_str(), path.c_str()) != 0) {
      fail_errno(errno);
    }
  } catch (...) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    throw;
  }
  notify("moved", path.string());
  sync_after_landing(dir);
}

// ---------------------------------------------------------------------------
// Apply

void apply(db::EngineDb& db, const ChangeSet& cs, const std::optional<std::string>& task_id) {
  const fs::path ws(cs.workspace);
  const fs::path canonical_ws = canonical_or_self(ws);
  // A checkpoint restore of this folder waits until the set is settled, and the other way round.
  const WorkspaceWriteLock writing(canonical_ws);
  const auto changed = [](const std::string& path) {
    return Error(path + " changed after the edit was prepared; nothing was written. Refresh the context and "
                        "regenerate the edit.");
  };

  // Everything is checked before anything is journaled or written.
  std::vector<std::optional<unsigned>> modes;  // each file's bits before the change
  for (const auto& c : cs.changes) {
    const fs::path file = ws / fs::path(c.path);
    // A link, FIFO or socket reads as no file, which a creation expects: seen here, it is
    // a changed file rather than a failure half-way through the set.
    if (irregular(file)) throw changed(c.path);
    if (current_hash(file) != c.before_hash) throw changed(c.path);
    modes.push_back(c.before ? mode_bits(file) : std::nullopt);
    Place place;
    try {
      place = place_of(canonical_ws, ws, c.path);
    } catch (const Error& e) {
      throw Error(c.path + ": " + e.what());
    }
    // A file that is created has to be reached through plain names only.
    if (place == Place::Inside && !c.before && !plain_relative(fs::path(c.path))) place = Place::Outside;
    if (place == Place::Invalid) throw Error("Invalid path");
    if (place == Place::Outside) throw Error(c.path + " resolves outside the workspace");
  }

  std::vector<std::string> row_ids;
  db.with_mut([&](db::Connection& conn) {
    auto insert = conn.prepare(
        "INSERT INTO change_journal (id, changeset_id, workspace_path, relative_path, before_text, after_text, "
        "before_hash, after_hash, task_id, status, mode) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, 'pending', ?10)");
    for (std::size_t i = 0; i < cs.changes.size(); ++i) {
      const PreparedChange& c = cs.changes[i];
      row_ids.push_back(ids::new_uuid());
      insert.bind(1, row_ids.back())
          .bind(2, cs.id)
          .bind(3, cs.workspace)
          .bind(4, c.path)
          .bind(5, c.before)
          .bind(6, c.after)
          .bind(7, c.before_hash)
          .bind(8, c.after_hash)
          .bind(9, task_id);
      if (modes[i])
        insert.bind(10, static_cast<std::int64_t>(*modes[i]));
      else
        insert.bind(10, nullptr);
      insert.run();
      insert.reset();
    }
  });
  notify("journaled", cs.id);

  // This write's own rows only: a set written again after an earlier attempt was cut short
  // keeps that attempt's rows as they were settled.
  auto mark_rows = [&](db::Connection& conn, std::string_view status, const std::vector<std::size_t>& which) {
    auto mark = conn.prepare("UPDATE change_journal SET status = ?1 WHERE id = ?2");
    for (std::size_t i : which) {
      mark.bind(1, status).bind(2, row_ids[i]).run();
      mark.reset();
    }
  };
  std::vector<std::size_t> all_rows(row_ids.size());
  for (std::size_t i = 0; i < all_rows.size(); ++i) all_rows[i] = i;

  // Every row "discarded", then the ones named "conflict".
  auto settle_failed = [&](const std::vector<std::size_t>& conflicts) {
    db.with_mut([&](db::Connection& conn) {
      mark_rows(conn, "discarded", all_rows);
      mark_rows(conn, "conflict", conflicts);
    });
  };

  std::vector<std::size_t> done;
  // Puts back every file written so far, settles the rows and throws: `m` says why the set
  // stopped, `fallback` is thrown when every file went back.
  auto undo_and_fail = [&](const std::string& m, const Error& fallback) {
    std::vector<std::size_t> kept;  // written and not restored
    std::string unrestored;
    for (auto it = done.rbegin(); it != done.rend(); ++it) {
      const PreparedChange& u = cs.changes[*it];
      const fs::path f = ws / fs::path(u.path);
      // A file the set created and someone wrote over since is theirs now: it stays.
      if (!u.before && (irregular(f) || comparable_hash(f) != u.after_hash)) continue;
      try {
        put_state(f, u.before, mode_at(f), modes[*it]);
      } catch (const LandedError&) {
        log::ignored_failure("syncing the folder after restoring " + u.path);
      } catch (const Error& undo) {
        // The file keeps what the set wrote: its row stays in force for a later rollback.
        kept.push_back(*it);
        unrestored += (unrestored.empty() ? "" : "; ") + u.path + ": " + undo.what();
      }
    }
    settle_failed(kept);
    if (!kept.empty())
      throw Error("Atomic apply failed: " + m + ". These files could not be restored and keep their new text " +
                  "until change set " + cs.id + " is rolled back: " + unrestored);
    throw fallback;
  };
  for (std::size_t i = 0; i < cs.changes.size(); ++i) {
    const PreparedChange& c = cs.changes[i];
    const fs::path file = ws / fs::path(c.path);
    // Checked again right before its own write: a save made since the check above would
    // be overwritten, and a rollback would then bring back the older text.
    if (irregular(file) || current_hash(file) != c.before_hash)
      undo_and_fail(c.path + " changed after the edit was prepared", changed(c.path));
    try {
      put_state(file, c.after, c.before ? WriteMode::Replace : WriteMode::CreateNew);
      done.push_back(i);
    } catch (const LandedError&) {
      log::ignored_failure("syncing the folder after writing " + c.path);
      done.push_back(i);
    } catch (const Error& e) {
      const std::string m = c.path + ": " + e.what();
      undo_and_fail(m, Error("Atomic apply failed and was rolled back: " + m));
    }
  }
  db.with_mut([&](db::Connection& conn) { mark_rows(conn, "applied", all_rows); });
  notify("settled", cs.id);
}

std::string journal_external(db::EngineDb& db, const std::string& workspace, const std::string& relative_path,
                             const std::optional<std::string>& before, const std::string& after,
                             const std::optional<std::string>& task_id) {
  const std::string id = ids::new_uuid();
  std::optional<std::string> before_hash;
  if (before) before_hash = hash::sha256_hex(*before);
  // The edit kept the file's bits, so those found now are the ones it had before.
  const std::optional<unsigned> mode = before ? mode_bits(fs::path(workspace) / relative_path) : std::nullopt;
  db.with([&](db::Connection& conn) {
    auto insert = conn.prepare(
        "INSERT INTO change_journal (id, changeset_id, workspace_path, relative_path, before_text, after_text, "
        "before_hash, after_hash, task_id, status, mode) VALUES (?1, ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 'applied', ?9)");
    insert.bind(1, id)
        .bind(2, workspace)
        .bind(3, relative_path)
        .bind(4, before)
        .bind(5, after)
        .bind(6, before_hash)
        .bind(7, hash::sha256_hex(after))
        .bind(8, task_id);
    if (mode)
      insert.bind(9, static_cast<std::int64_t>(*mode));
    else
      insert.bind(9, nullptr);
    insert.run();
  });
  return id;
}

// ---------------------------------------------------------------------------
// Rollback, recovery, listing

Json RollbackReport::to_json() const {
  Json j = Json::object();
  j["restored"] = restored;
  j["conflicts"] = conflicts;
  return j;
}

RollbackReport rollback(db::EngineDb& db, const std::string& changeset_id, const Authorizer& authorize) {
  struct Row {
    std::string id, workspace, path;
    std::optional<std::string> before;
    std::string after_hash;
    std::optional<unsigned> mode;
  };
  // "conflict" rows of an apply whose undo failed still hold what the set wrote.
  std::vector<Row> rows = db.with([&](db::Connection& conn) {
    std::vector<Row> out;
    auto q = conn.prepare(
        "SELECT id, workspace_path, relative_path, before_text, after_hash, mode FROM change_journal "
        "WHERE changeset_id = ?1 AND status IN ('applied', 'conflict') AND rolled_back_at IS NULL ORDER BY rowid");
    q.bind(1, changeset_id);
    while (q.step()) {
      std::optional<unsigned> mode;
      if (!q.is_null(5)) mode = static_cast<unsigned>(q.integer(5) & 07777);
      out.push_back(Row{q.text(0), q.text(1), q.text(2), q.opt_text(3), q.text(4), mode});
    }
    return out;
  });
  if (rows.empty()) throw Error("No applied changes to roll back for this change set");

  // Every workspace passes the access gate before any file is touched.
  std::map<std::string, fs::path> canonical;
  for (const auto& r : rows) {
    if (canonical.count(r.workspace)) continue;
    canonical[r.workspace] = authorize ? fs::path(authorize(r.workspace)) : canonical_or_self(r.workspace);
  }
  // No apply, edit or checkpoint restore writes these folders until every row is settled;
  // folders are taken in one order, so two rollbacks never wait on each other.
  std::set<fs::path> folders;
  for (const auto& [stored, folder] : canonical) folders.insert(folder);
  std::vector<std::unique_ptr<WorkspaceWriteLock>> writing;
  for (const auto& folder : folders) writing.push_back(std::make_unique<WorkspaceWriteLock>(folder));

  // A row's conflict entry, if any: anything but a regular file holding what the set
  // wrote, or a path that leaves the workspace.
  auto conflict_of = [&](const Row& r) -> std::optional<std::string> {
    const fs::path ws(r.workspace);
    const fs::path file = ws / fs::path(r.path);
    Place place;
    try {
      place = place_of(canonical[r.workspace], ws, r.path);
    } catch (const Error& e) {
      return r.path + ": " + e.what();
    }
    if (place == Place::Inside && !plain_relative(fs::path(r.path)) && !present(file) && r.before) {
      place = Place::Outside;  // recreating through ".." is never walked
    }
    if (place != Place::Inside) return r.path + ": resolves outside the workspace";
    // A link, FIFO or socket reads as no file, which a deleting row expects: it is a change.
    if (irregular(file) || comparable_hash(file) != r.after_hash) return r.path;
    return std::nullopt;
  };

  // Every file is checked before any is restored.
  std::vector<std::optional<std::string>> conflict(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) conflict[i] = conflict_of(rows[i]);

  RollbackReport report;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    // Checked again right before its own write: a save the lock does not cover (an
    // editor's, a command's) since the check above would be overwritten.
    if (!conflict[i]) conflict[i] = conflict_of(r);
    if (conflict[i]) {
      report.conflicts.push_back(*conflict[i]);
      continue;
    }
    const fs::path file = fs::path(r.workspace) / fs::path(r.path);
    try {
      put_state(file, r.before, mode_at(file), r.before ? r.mode : std::nullopt);
    } catch (const LandedError&) {
      log::ignored_failure("syncing the folder after restoring " + r.path);
    } catch (const Error& e) {
      report.conflicts.push_back(r.path + ": " + e.what());
      continue;
    }
    db.with([&](db::Connection& conn) {
      conn.prepare("UPDATE change_journal SET rolled_back_at = datetime('now') WHERE id = ?1").bind(1, r.id).run();
    });
    report.restored.push_back(r.path);
  }
  return report;
}

std::vector<std::string> recover_pending(db::EngineDb& db) {
  struct Row {
    std::string id, workspace, path;
    std::optional<std::string> before_hash;
    std::string after_hash;
    std::string changeset_id;
    std::optional<std::string> task_id;
  };
  std::vector<Row> rows = db.with([&](db::Connection& conn) {
    std::vector<Row> out;
    auto q = conn.prepare(
        "SELECT id, workspace_path, relative_path, before_hash, after_hash, changeset_id, task_id FROM change_journal "
        "WHERE status = 'pending' ORDER BY rowid");
    while (q.step())
      out.push_back(Row{q.text(0), q.text(1), q.text(2), q.opt_text(3), q.text(4), q.text(5), q.opt_text(6)});
    return out;
  });

  // Decisions are written in batches, one transaction each: a commit per row would cost
  // two disk flushes per row on the start-up path. A batch that fails leaves its rows
  // "pending" for the next start, which decides them again by the same hashes.
  constexpr std::size_t kBatch = 1000;
  std::vector<std::pair<std::string, std::string>> decided;  // id, status
  auto write_batch = [&] {
    if (decided.empty()) return;
    db.with_mut([&](db::Connection& conn) {
      auto update = conn.prepare("UPDATE change_journal SET status = ?1 WHERE id = ?2");
      for (const auto& [id, status] : decided) {
        update.bind(1, status).bind(2, id).run();
        update.reset();
      }
    });
    decided.clear();
  };

  std::vector<std::string> notes;
  std::set<fs::path> swept;
  // Each set's rows as decided, in journal order.
  std::map<std::string, std::vector<std::pair<const Row*, std::string>>> sets;
  std::vector<std::string> set_order;
  for (const auto& r : rows) {
    const fs::path file = fs::path(r.workspace) / fs::path(r.path);
    // An interrupted write may have left its staged copy beside the file.
    if (file.has_parent_path() && swept.insert(file.parent_path()).second) remove_staging_files(file.parent_path());
    const std::string value = comparable_hash(file);
    std::string status;
    if (value == r.after_hash) {
      status = "applied";
    } else if ((!r.before_hash && value == kDeleted) || (r.before_hash && *r.before_hash == value)) {
      status = "discarded";
    } else {
      status = "conflict";
      notes.push_back(r.path + " is in an unknown state after an interrupted write; inspect it before continuing");
    }
    auto& set = sets[r.changeset_id];
    if (set.empty()) set_order.push_back(r.changeset_id);
    set.emplace_back(&r, status);
    decided.emplace_back(r.id, std::move(status));
    if (decided.size() == kBatch) write_batch();
  }
  write_batch();

  // A set whose files did not all land nor all stay as they were is never settled quietly.
  for (const auto& id : set_order) {
    const auto& set = sets[id];
    const auto count = [&](std::string_view status) {
      return static_cast<std::size_t>(
          std::count_if(set.begin(), set.end(), [&](const auto& row) { return row.second == status; }));
    };
    const std::size_t applied = count("applied");
    if (applied == set.size() || count("discarded") == set.size()) continue;
    Json files = Json::array();
    for (const auto& [row, status] : set) files.push_back(Json{{"path", row->path}, {"status", status}});
    Json detail = Json::object();
    detail["changesetId"] = id;
    detail["workspace"] = set.front().first->workspace;
    detail["files"] = std::move(files);
    try {
      events::record(db, std::nullopt, set.front().first->task_id, "change.partly_applied",
                     "Change set " + id + " was left partly applied by an interrupted write: " +
                         std::to_string(applied) + " of " + std::to_string(set.size()) + " file(s) written",
                     detail);
    } catch (const Error&) {
      log::ignored_failure("recording a partly applied change set");
    }
  }
  return notes;
}

Json JournalSummary::to_json() const {
  Json j = Json::object();
  j["changesetId"] = changeset_id;
  j["taskId"] = or_null(task_id);
  j["files"] = files;
  j["appliedAt"] = applied_at;
  j["rolledBack"] = rolled_back;
  return j;
}

std::vector<JournalSummary> list_changesets(db::EngineDb& db, const std::string& workspace, std::uint32_t limit) {
  if (limit == 0) limit = 1;
  if (limit > 200) limit = 200;
  struct Set {
    std::int64_t first = 0;  // the set's lowest rowid: sets are listed newest first by it
    JournalSummary summary;
    std::size_t rows = 0, rolled_back = 0;
    std::vector<std::pair<std::int64_t, std::string>> files;  // rowid, path
  };
  return db.with([&](db::Connection& conn) {
    // One pass over the workspace's applied rows, all from the workspace index, which
    // hands them over grouped by set: one query per set cost more than the sets' rows. The
    // paths come row by row, so a name holding a line feed stays one entry.
    std::vector<Set> sets;
    auto rows = conn.prepare(
        "SELECT changeset_id, task_id, applied_at, rolled_back_at IS NOT NULL, relative_path, rowid "
        "FROM change_journal WHERE workspace_path = ?1 AND status = 'applied' ORDER BY changeset_id");
    rows.bind(1, workspace);
    while (rows.step()) {
      const std::string_view id = rows.text_view(0);
      const std::int64_t rowid = rows.integer(5);
      const std::string_view applied_at = rows.text_view(2);
      if (sets.empty() || sets.back().summary.changeset_id != id) {
        Set& set = sets.emplace_back();
        set.first = rowid;
        set.summary.changeset_id = id;
        set.summary.applied_at = applied_at;
      }
      Set& set = sets.back();
      if (rowid < set.first) set.first = rowid;
      if (applied_at < set.summary.applied_at) set.summary.applied_at = applied_at;
      // The greatest task id, as MAX over the set's rows would give it.
      if (!rows.is_null(1)) {
        const std::string_view task = rows.text_view(1);
        if (!set.summary.task_id || *set.summary.task_id < task) set.summary.task_id = std::string(task);
      }
      ++set.rows;
      if (rows.integer(3) != 0) ++set.rolled_back;
      set.files.emplace_back(rowid, rows.text_view(4));
    }
    std::vector<Set*> order;
    order.reserve(sets.size());
    for (auto& set : sets) order.push_back(&set);
    const auto newer = [](const Set* a, const Set* b) { return a->first > b->first; };
    if (order.size() > limit) {
      std::partial_sort(order.begin(), order.begin() + limit, order.end(), newer);
      order.resize(limit);
    } else {
      std::sort(order.begin(), order.end(), newer);
    }
    std::vector<JournalSummary> out;
    out.reserve(order.size());
    for (Set* set : order) {
      std::sort(set->files.begin(), set->files.end());
      set->summary.rolled_back = set->rolled_back == set->rows;
      set->summary.files.reserve(set->files.size());
      for (auto& [rowid, path] : set->files) set->summary.files.push_back(std::move(path));
      out.push_back(std::move(set->summary));
    }
    return out;
  });
}

}  // namespace bv::changeset

/*
 * Keeps short notes per workspace in SQLite, finds them by words, and folds old session summaries
 * into one running history. Writes pass through add_memory, which cleans and checks the text and
 * then updates or inserts by workspace, kind and title; compact and seed_patterns go through it
 * too. Where full-text search is present, a second table mirrors the notes under the same rowid,
 * so each change touches both inside a savepoint, with release as the last step. Without it,
 * search scores the listed notes in memory. Notes under the shared workspace join the search
 * results of every project.
 */
#include "workspace/project_memory.hpp"

#include <algorithm>
#include <array>

#include "core/error.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "core/redact.hpp"
#include "store/db.hpp"
#include "store/savepoint.hpp"

namespace bv::brain {

namespace {

// add_memory refuses a kind that is not listed here. "session_summary" and "architecture" are also
// spelled out in compact, and "pattern" in add_memory and seed_patterns, so renaming one means
// changing those places too.
constexpr std::array<std::string_view, 10> kKinds = {
    "note",       "command",      "failure",       "pattern",        "decision",
    "convention", "known_issue",  "architecture",  "security_note",  "session_summary"};

// The order is a contract with read_entry, which reads by position. The full-text query in
// search_memory spells out the same eight columns and must change along with this list.
constexpr const char* kColumns = "id, workspace_path, kind, title, body, source, created_at, updated_at";
// Limit on the new lines one compact call may add. Being below kHistoryChars, it lets a full fold
// survive the character cut whole: 7,000 bytes are at most 7,000 characters, which leaves room for
// at least 900 characters of earlier history.
constexpr std::size_t kFoldBytes = 7000;
constexpr std::size_t kHistoryChars = 7900;
// Caps the part of a summary's first line that goes into the history; the title in front of it is
// not counted.
constexpr std::size_t kLineChars = 200;

MemoryEntry read_entry(db::Statement& st) {
  return MemoryEntry{st.text(0), st.text(1), st.text(2), st.text(3),
                     st.text(4), st.text(5), st.text(6), st.text(7)};
}

// A body without a newline is returned whole, and an empty one stays empty.
std::string first_line(std::string_view body) {
  auto nl = body.find('\n');
  return std::string(nl == std::string_view::npos ? body : body.substr(0, nl));
}

// The last n characters of a text.
std::string_view last_chars(std::string_view s, std::size_t n) {
  std::size_t count = utf8::char_count(s);
  if (count <= n) return s;
  std::size_t skip = count - n;
  std::size_t i = 0;
  // Each round steps over one lead byte and then its continuation bytes (10xxxxxx), so the cut
  // never splits a character. For "aéb" and n = 2, the count is 3 and skip is 1; i stops at 1 and
  // "éb" is returned.
  while (skip > 0 && i < s.size()) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    --skip;
  }
  return s.substr(i);
}

// The longest suffix of at most max_bytes that starts on a character boundary.
std::string_view last_bytes(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  // The cut may land inside a character, so it moves forward, never back, and the result can be a
  // little shorter than the limit. "aéb" is 4 bytes; with max_bytes = 2 the start is byte 2, the
  // second half of "é", so it moves to 3 and leaves "b".
  std::size_t i = s.size() - max_bytes;
  while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  return s.substr(i);
}

struct Pattern {
  const char* title;
  const char* body;
};

// seed_patterns recognises an entry by its title. A body edited under an old title does not reach
// a store that already has that title, while a changed title adds a new note beside the old one.
constexpr Pattern kPatterns[] = {
    {"CRUD endpoint (v1)",
     "Validate input at the boundary (schema), authorize server-side, scope queries by tenant/owner, map not-found to "
     "404 and conflicts to 409, return a stable response shape, add tests for valid, invalid, unauthorized and "
     "cross-tenant cases."},
    {"Multi-tenancy (v1)",
     "Derive tenant from the authenticated session, never from client input. Every read/write/search/export/job "
     "filters by tenantId. Add a cross-tenant denial test for each new query."},
    {"RBAC (v1)",
     "Centralize permission checks in one helper/middleware; check role and resource ownership on the server; test "
     "privilege escalation and IDOR."},
    {"Pagination (v1)",
     "Cursor or limit/offset with a hard maximum page size; stable ordering by a unique key; return next cursor; "
     "validate limits."},
    {"Audit logging (v1)",
     "Record actor id, action, target id, before/after values and timestamp in the same transaction as the change; "
     "never log secrets."},
    {"Webhooks (v1)",
     "Verify the provider signature over the raw body, reject stale timestamps, make handlers idempotent with the "
     "event id, respond fast and queue work."},
    {"File uploads (v1)",
     "Enforce size and content-type allowlists server-side, generate server file names, store outside the web root, "
     "scan or validate content, authorize downloads."},
    {"Form validation (v1)",
     "Share the schema between client and server when the stack allows it; show field errors inline; disable submit "
     "while pending; handle server errors."},
    {"React data hook (v1)",
     "Handle loading, empty, error and success states; cancel or ignore stale requests; keep domain logic outside "
     "presentational components."},
    {"Background jobs (v1)",
     "Jobs are idempotent, carry tenant context explicitly, retry with backoff, have a dead-letter path and bounded "
     "runtime."},
    {"Database migration (v1)",
     "Additive first (new nullable column/table), backfill, then enforce constraints in a later migration; never drop "
     "data without explicit approval; test on a copy."},
    {"JWT auth (v1)",
     "Short-lived access tokens, rotating refresh tokens stored httpOnly, verify algorithm and audience, revoke on "
     "logout/password change, rate-limit login."},
};

}  // namespace

Json MemoryEntry::to_json() const {
  Json j = Json::object();
  j["id"] = id;
  j["workspacePath"] = workspace_path;
  j["kind"] = kind;
  j["title"] = title;
  j["body"] = body;
  j["source"] = source;
  j["createdAt"] = created_at;
  j["updatedAt"] = updated_at;
  return j;
}

// The comparison is exact and case-sensitive: "note" is a kind, "Note" is not.
bool is_kind(std::string_view kind) {
  return std::find(kKinds.begin(), kKinds.end(), kind) != kKinds.end();
}

// Adding a note whose workspace, kind and title already exist replaces its body and source and
// keeps its id and creation time. The title compared is the trimmed and redacted one, so two
// titles that redact to the same text share one note.
MemoryEntry add_memory(db::Connection& c, const std::string& workspace, const std::string& kind,
                       std::string_view title, std::string_view body, const std::string& source) {
  if (!is_kind(kind)) throw Error("Unknown memory kind " + kind);
  std::string t = redact::redact(text::trim(title));
  std::string b = redact::redact(text::trim(body));
  // Sizes are checked after trimming and redaction because that is the text stored, and they are
  // counted in bytes. An empty title is refused; an empty body is accepted.
  if (t.empty() || t.size() > kMaxTitleBytes || b.size() > kMaxBodyBytes)
    throw Error("Memory needs a title up to 300 characters and a body up to 8,000");
  // Patterns show up in every project's searches, so they may be stored only under the shared
  // workspace. Other kinds may be stored there as well.
  if (kind == "pattern" && workspace != kShared)
    throw Error("Patterns are generic and stored for all projects; do not attach private code");

  // A note and its full-text row change together.
  db::Savepoint sp(c);
  std::optional<std::string> id;
  std::int64_t rowid = 0;
  {
    // The inner block ends this SELECT before the writes below begin.
    auto st =
        c.prepare("SELECT id, rowid FROM project_memory WHERE workspace_path = ?1 AND kind = ?2 AND title = ?3");
    st.bind(1, workspace).bind(2, kind).bind(3, t);
    if (st.step()) {
      id = st.text(0);
      rowid = st.integer(1);
    }
  }
  if (id) {
    c.prepare("UPDATE project_memory SET body = ?1, source = ?2, updated_at = datetime('now') WHERE id = ?3")
        .bind(1, b)
        .bind(2, source)
        .bind(3, *id)
        .run();
  } else {
    id = ids::new_uuid();
    auto insert = c.prepare(
        "INSERT INTO project_memory (id, workspace_path, kind, title, body, source) VALUES (?1, ?2, ?3, ?4, ?5, ?6) "
        "RETURNING rowid");
    insert.bind(1, *id).bind(2, workspace).bind(3, kind).bind(4, t).bind(5, b).bind(6, source);
    // RETURNING hands back the new rowid as a result row, so this step both inserts the note and
    // provides the key its full-text row needs.
    if (!insert.step()) throw Error("Query returned no rows");
    rowid = insert.integer(0);
    insert.run();
  }
  // The full-text row shares its note's rowid, so it is found without a scan.
  if (db::has_fts(c)) {
    // An updated note still has its old text indexed under this rowid. Deleting first lets the
    // same insert serve both new and updated notes.
    c.prepare("DELETE FROM project_memory_fts WHERE rowid = ?1").bind(1, rowid).run();
    c.prepare("INSERT INTO project_memory_fts (rowid, id, workspace_path, title, body) VALUES (?1, ?2, ?3, ?4, ?5)")
        .bind(1, rowid)
        .bind(2, *id)
        .bind(3, workspace)
        .bind(4, t)
        .bind(5, b)
        .run();
  }
  // Reads the row back to pick up the timestamps the database filled in, before the savepoint is
  // released.
  MemoryEntry stored = get_memory(c, *id);
  sp.release();
  return stored;
}

// An unknown id throws; there is no empty result for callers to test.
MemoryEntry get_memory(db::Connection& c, const std::string& id) {
  auto st = c.prepare(std::string("SELECT ") + kColumns + " FROM project_memory WHERE id = ?1");
  st.bind(1, id);
  if (!st.step()) throw Error("Query returned no rows");
  return read_entry(st);
}

// Without a kind, ?2 is NULL and every kind matches. datetime('now') counts whole seconds, so
// rowid settles ties with the later insert first. The limit of 500 also bounds what compact and
// the in-memory search can see in one call.
std::vector<MemoryEntry> list_memory(db::Connection& c, const std::string& workspace,
                                     const std::optional<std::string>& kind) {
  auto st = c.prepare(std::string("SELECT ") + kColumns +
                      " FROM project_memory WHERE workspace_path = ?1 AND (?2 IS NULL OR kind = ?2)"
                      " ORDER BY updated_at DESC, rowid DESC LIMIT 500");
  st.bind(1, workspace).bind(2, kind);
  std::vector<MemoryEntry> out;
  while (st.step()) out.push_back(read_entry(st));
  return out;
}

void delete_memory(db::Connection& c, const std::string& id) {
  db::Savepoint sp(c);
  // The full-text row goes first because its rowid is looked up through the note, which must still
  // exist.
  if (db::has_fts(c))
    c.prepare("DELETE FROM project_memory_fts WHERE rowid = (SELECT rowid FROM project_memory WHERE id = ?1)")
        .bind(1, id)
        .run();
  c.prepare("DELETE FROM project_memory WHERE id = ?1").bind(1, id).run();
  std::int64_t deleted = c.changes();
  // A missing id is an error here, which also makes compact fail as a whole if a summary it is
  // folding has disappeared.
  if (deleted == 0) throw Error("Memory entry was not found");
  sp.release();
}

std::uint64_t clear_memory(db::Connection& c, const std::string& workspace) {
  db::Savepoint sp(c);
  if (db::has_fts(c))
    c.prepare("DELETE FROM project_memory_fts WHERE rowid IN (SELECT rowid FROM project_memory WHERE workspace_path = ?1)")
        .bind(1, workspace)
        .run();
  c.prepare("DELETE FROM project_memory WHERE workspace_path = ?1").bind(1, workspace).run();
  // Read before the next DELETE, which would overwrite the change count; the result therefore
  // counts notes and leaves out the project_brain row.
  auto deleted = static_cast<std::uint64_t>(c.changes());
  c.prepare("DELETE FROM project_brain WHERE workspace_path = ?1").bind(1, workspace).run();
  sp.release();
  return deleted;
}

std::uint64_t move_workspace(db::Connection& c, const std::string& from, const std::string& to) {
  db::Savepoint sp(c);
  // Must run before the notes are moved, since the subquery finds them by their old path.
  if (db::has_fts(c))
    c.prepare(
         "UPDATE project_memory_fts SET workspace_path = ?2 "
         "WHERE rowid IN (SELECT rowid FROM project_memory WHERE workspace_path = ?1)")
        .bind(1, from)
        .bind(2, to)
        .run();
  c.prepare("UPDATE project_memory SET workspace_path = ?2 WHERE workspace_path = ?1").bind(1, from).bind(2, to).run();
  const auto moved = static_cast<std::uint64_t>(c.changes());
  // If the target already has a conflicting project_brain row, IGNORE leaves the old row where it
  // is and the DELETE below removes it, so the target's own row wins.
  c.prepare("UPDATE OR IGNORE project_brain SET workspace_path = ?2 WHERE workspace_path = ?1").bind(1, from).bind(2, to).run();
  c.prepare("DELETE FROM project_brain WHERE workspace_path = ?1").bind(1, from).run();
  sp.release();
  return moved;
}

// Splits on anything but letters, digits and "_", drops runs shorter than 3 characters and keeps
// the first 12. "Fix db_url in DB" gives "fix" and "db_url". Repeated words stay repeated.
std::vector<std::string> search_terms(std::string_view query) {
  std::vector<std::string> terms;
  std::u32string piece;
  auto flush = [&] {
    if (piece.size() >= 3 && terms.size() < 12) terms.push_back(text::to_lower(utf8::encode(piece)));
    piece.clear();
  };
  for (char32_t ch : utf8::decode(query)) {
    if (ch == U'_' || text::is_alphanumeric(ch))
      piece.push_back(ch);
    else
      flush();
  }
  // The last run has no separator after it, so it has to be flushed here.
  flush();
  return terms;
}

std::vector<MemoryEntry> search_memory(db::Connection& c, const std::string& workspace, std::string_view query,
                                       std::uint32_t limit) {
  std::vector<std::string> terms = search_terms(query);
  if (terms.empty()) return {};
  // A limit of 0 becomes 1, and 1,000 becomes 50.
  limit = std::clamp<std::uint32_t>(limit, 1, 50);

  if (db::has_fts(c)) {
    std::string match;
    for (const auto& term : terms) {
      std::string q;
      for (char ch : term)
        if (ch != '"') q.push_back(ch);
      if (!match.empty()) match += " OR ";
      // Quotes make the engine read a term as text, not as query syntax, and OR lets one matching
      // term suffice: "fix" OR "db_url".
      match += "\"" + q + "\"";
    }
    // The workspace's notes (by index) are picked out before ranking, and only the hits
    // kept are read whole. The unary + keeps the rowid list a filter rather than one
    // full-text lookup per note.
    auto st = c.prepare(
        "SELECT m.id, m.workspace_path, m.kind, m.title, m.body, m.source, m.created_at, m.updated_at"
        " FROM (SELECT rowid AS hit, bm25(project_memory_fts) AS score FROM project_memory_fts"
        " WHERE project_memory_fts MATCH ?1"
        " AND +rowid IN (SELECT rowid FROM project_memory WHERE workspace_path IN (?2, '*'))"
        " ORDER BY score LIMIT ?3) AS ranked"
        " JOIN project_memory m ON m.rowid = ranked.hit ORDER BY ranked.score");
    // bm25 gives better matches lower numbers, so ascending order puts the best first. The outer
    // query sorts again because a join does not promise to keep the inner order.
    st.bind(1, match).bind(2, workspace).bind(3, static_cast<std::int64_t>(limit));
    std::vector<MemoryEntry> out;
    while (st.step()) out.push_back(read_entry(st));
    return out;
  }

  std::vector<MemoryEntry> notes = list_memory(c, workspace, std::nullopt);
  // Searching the shared workspace itself must not list its notes twice.
  if (workspace != kShared) {
    auto shared = list_memory(c, std::string(kShared), std::nullopt);
    notes.insert(notes.end(), std::make_move_iterator(shared.begin()), std::make_move_iterator(shared.end()));
  }
  std::vector<std::pair<std::size_t, MemoryEntry>> scored;
  for (auto& note : notes) {
    std::string hay = text::to_lower(note.title + " " + note.body);
    // Counts how many terms occur as substrings, however often each one does: for "jwt" and
    // "auth", a note that mentions both scores 2.
    std::size_t score = 0;
    for (const auto& term : terms)
      if (hay.find(term) != std::string::npos) ++score;
    if (score > 0) scored.emplace_back(score, std::move(note));
  }
  // Stability matters: on equal scores the project's notes stay ahead of shared ones, and newer
  // ahead of older.
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<MemoryEntry> out;
  for (auto& [score, note] : scored) {
    if (out.size() >= limit) break;
    out.push_back(std::move(note));
  }
  return out;
}

// Folds summaries beyond the newest `keep` into the history note and returns how many were folded.
// Those that do not fit in this call stay for a later one.
std::uint64_t compact(db::Connection& c, const std::string& workspace, std::size_t keep) {
  auto summaries = list_memory(c, workspace, std::string("session_summary"));
  if (summaries.size() <= keep) return 0;

  // Oldest first; a summary is folded only when its line fits, and the fold is stored
  // in the same savepoint that deletes it, so no summary is lost without its line.
  std::string fold;
  // Points into `summaries`, which must stay unchanged until the deletes below are done.
  std::vector<const MemoryEntry*> folded;
  // The list is newest first, so walking back from the end visits the oldest first. With 5
  // summaries and keep = 3, i takes 4 and then 3.
  for (std::size_t i = summaries.size(); i-- > keep;) {
    const MemoryEntry& note = summaries[i];
    std::string piece =
        "- " + note.title + ": " + std::string(utf8::take_chars(first_line(note.body), kLineChars)) + "\n";
    // Stops at the first line that does not fit instead of trying shorter ones, so the history has
    // no gap in its order.
    if (fold.size() + piece.size() > kFoldBytes) break;
    fold += piece;
    folded.push_back(&note);
  }
  if (folded.empty()) return 0;

  // New lines go after the earlier history, so cutting from the front loses the oldest text first:
  // 5,000 characters plus 4,000 new ones drop the first 1,100.
  std::string earlier;
  for (const auto& note : list_memory(c, workspace, std::string("architecture")))
    if (note.title == kCompactedTitle) {
      earlier = note.body;
      break;
    }
  // The store trims and redacts and then counts bytes: cut after doing the same so
  // a history of multi-byte text still fits.
  std::string history(last_chars(earlier + fold, kHistoryChars));
  history = redact::redact(text::trim(history));
  // The character cut alone is not enough: 7,900 three-byte characters take 23,700 bytes, and
  // add_memory would throw on a body over its limit.
  history = std::string(last_bytes(history, kMaxBodyBytes));

  // The folded notes go only together with the summary that replaces them; the calls below
  // nest inside this scope.
  db::Savepoint sp(c);
  for (auto it = folded.rbegin(); it != folded.rend(); ++it) delete_memory(c, (*it)->id);
  // The fixed title makes add_memory update the existing history note, so repeated calls do not
  // pile up new ones.
  add_memory(c, workspace, "architecture", std::string(kCompactedTitle), history, "compaction");
  sp.release();
  return folded.size();
}

void seed_patterns(db::Connection& c) {
  for (const auto& p : kPatterns) {
    auto st = c.prepare("SELECT id FROM project_memory WHERE workspace_path = '*' AND kind = 'pattern' AND title = ?1");
    st.bind(1, p.title);
    // A pattern already there is left untouched, so repeated calls are harmless; one that was
    // deleted comes back on the next call.
    if (st.step()) continue;
    add_memory(c, std::string(kShared), "pattern", p.title, p.body, "builtin");
  }
}

}  // namespace bv::brain

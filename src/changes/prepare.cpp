/*
 * Turns a list of edit operations into a ChangeSet by editing text in memory instead of writing
 * files. prepare checks each operation in turn and applies it to a table entry for its path, so a
 * later operation works on the result of the earlier ones. A path is resolved and read, or shown
 * to be free for a new file, when it is first named. Once the operations have run, each entry's
 * first and last text are compared and the net differences become the changes. A refusal at any
 * point throws, and the whole set is abandoned.
 */
#include "changes/prepare.hpp"

#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>

#include "core/error.hpp"
#include "core/hash.hpp"
#include "core/ids.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "exec/policy.hpp"
#include "workspace/symbols.hpp"
#include "workspace/workspace.hpp"

namespace fs = std::filesystem;

namespace bv::changeset {
namespace {

// Being noreturn lets callers use what they have just checked, such as an optional, straight after
// the call.
[[noreturn]] void refuse(const std::string& sentence) { throw Error(sentence); }

// The 1-based first and last line of a symbol's source block.
std::pair<std::uint64_t, std::uint64_t> symbol_lines(const std::string& path, const std::string& text,
                                                     const std::string& symbol) {
  const auto language = symbols::language_for(path);
  if (!language) refuse(path + ": symbol edits are not supported for this file type");
  const auto source = symbols::extract_symbol_source(*language, text, symbol);
  if (!source) refuse(path + ": symbol " + symbol + " was not found");
  return {source->start_line, source->end_line};
}

// The file's text as the workspace readers read it: through the bounded no-link read,
// only a regular file, at most the edit limit (one byte more is read to notice a larger
// file, and nothing of a larger one is held).
std::string read_text(const fs::path& ws, const fs::path& file, const std::string& path) {
  // The bounded read takes a path relative to the root, so the resolved file is cut back to one; a
  // file outside the root, or the root itself, has no such path and is refused.
  const auto rel = paths::strip_root(ws, file);
  if (!rel || rel->empty()) refuse(path + " is outside the active workspace; the edit engine only writes inside it");
  std::string out;
  try {
    out = workspace::read_file_bytes(ws, *rel, kMaxFileBytes);
  } catch (const workspace::WorkspaceError& e) {
    if (e.kind() == workspace::ErrorKind::TooLarge) refuse(path + " exceeds the 256 KB edit limit");
    if (e.kind() == workspace::ErrorKind::NotFile) refuse(path + ": target is not a regular file");
    refuse(path + ": " + (e.kind() == workspace::ErrorKind::Io ? e.io_text() : std::string(e.what())));
  }
  // The edits that follow cut and decode this text as UTF-8, so other bytes are refused here
  // instead of being changed by accident.
  if (!utf8::is_valid(out)) refuse(path + ": stream did not contain valid UTF-8");
  return out;
}

// The result is the key of the edit table, so "./a.c" and "a.c" share one entry. A path that is
// empty once trimmed and stripped, such as "./", is refused.
std::string normalize_path(std::string_view raw) {
  std::string_view p = text::trim(raw);
  while (p.substr(0, 2) == "./") p.remove_prefix(2);
  if (p.empty() || p.size() > kMaxPathBytes) refuse("Edit path must contain 1 to 1024 characters");
  return std::string(p);
}

// One CRLF anywhere makes CRLF the separator for the whole text; a lone line feed in such a text
// then stays inside its element.
std::string_view separator_of(std::string_view text) {
  return text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
}

// Elements between separators; a text ending with one yields a final empty element.
std::vector<std::string> split_elements(std::string_view text, std::string_view sep) {
  // Joining the elements with the same separator gives back the exact text: "a\nb\n" splits into
  // "a", "b" and "", and that last empty element is what keeps the final line feed.
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    std::size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      out.emplace_back(text.substr(start));
      return out;
    }
    out.emplace_back(text.substr(start, at - start));
    start = at + sep.size();
  }
}

// Lines for counting: split at line feeds, one carriage return dropped from each, no
// empty final line after a final line feed.
std::vector<std::string_view> count_lines(const std::optional<std::string>& text) {
  std::vector<std::string_view> out;
  if (!text) return out;
  std::string_view t = *text;
  std::size_t start = 0;
  // Stopping at the end of the text drops the empty last line: "a\nb\n" gives two lines here but
  // three elements in split_elements.
  while (start < t.size()) {
    std::size_t at = t.find('\n', start);
    std::string_view line = t.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return out;
}

// Counts matches that do not overlap. The needle must not be empty, or the search would never
// advance; prepare refuses an empty old_text before calling.
std::size_t count_occurrences(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size()))
    ++n;
  return n;
}

// The Unicode \w class.
bool is_word(UChar32 c) {
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || u_hasBinaryProperty(c, UCHAR_JOIN_CONTROL)) return true;
  const int8_t t = u_charType(c);
  return t == U_NON_SPACING_MARK || t == U_COMBINING_SPACING_MARK || t == U_ENCLOSING_MARK ||
         t == U_DECIMAL_DIGIT_NUMBER || t == U_CONNECTOR_PUNCTUATION;
}

// A dollar sign counts as part of a name because is_identifier accepts it, so renaming foo leaves
// $foo alone.
bool is_boundary(UChar32 c) { return c != '$' && !is_word(c); }

// One file's state during prepare. An empty initial means the file did not exist before the set;
// an empty current means it does not exist at this point of it. The pair decides whether the
// outcome is a creation, a change, a deletion or nothing.
struct Entry {
  std::optional<std::string> initial;
  std::optional<std::string> current;
};

// Compares with the text first read from disk, not with the edited one, so several operations on
// one file can all carry the same hash. A file created or moved into place by this set has no
// initial text, so an operation that requires a hash is refused on it.
void check_hash(const std::string& expected, const Entry& e, const std::string& path) {
  const std::string_view want = text::trim(expected);
  if (!e.initial || hash::sha256_hex(*e.initial) != want) {
    refuse(path + " changed since the model read it (hash mismatch); refresh context and regenerate the edit");
  }
}

}  // namespace

// Gives a piece the file's line endings, so that "a\nb" matches and is inserted as "a\r\nb" in a
// CRLF file. A piece that already holds a CRLF is returned as it is, which avoids doubling its
// carriage returns.
std::string normalize_newlines(std::string_view file_text, std::string_view piece) {
  if (file_text.find("\r\n") == std::string_view::npos || piece.find("\r\n") != std::string_view::npos)
    return std::string(piece);
  std::string out;
  out.reserve(piece.size() + piece.size() / 16);
  for (char c : piece) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// Digits are accepted after the first character only: "a1" passes, "1a" does not. The limit of 200
// is in bytes, not characters.
bool is_identifier(std::string_view t) {
  if (t.empty() || t.size() > 200 || !utf8::is_valid(t)) return false;
  bool first = true;
  for (char32_t c : utf8::decode(t)) {
    const bool ok = c == U'_' || c == U'$' ||
                    (first ? u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) : text::is_alphanumeric(c));
    if (!ok) return false;
    first = false;
  }
  return true;
}

// Replaces whole names only: foo to bar turns "foo foobar foo.x" into "bar foobar bar.x". Returns
// nothing when no whole match exists, which prepare reports as a missing symbol. The old name must
// not be empty and the text must be valid UTF-8, since the neighbours are decoded as code points.
std::optional<std::string> rename_identifier(std::string_view text, std::string_view old_name,
                                             std::string_view new_name) {
  std::string out;
  std::size_t copied = 0;
  bool found = false;
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto size = static_cast<int32_t>(text.size());
  // After a rejected match the search moves on by one byte, so a match overlapping the rejected
  // one is still found.
  for (std::size_t at = text.find(old_name); at != std::string_view::npos; at = text.find(old_name, at + 1)) {
    if (at > 0) {
      int32_t i = static_cast<int32_t>(at);
      UChar32 prev;
      U8_PREV(bytes, 0, i, prev);
      if (!is_boundary(prev)) continue;
    }
    const std::size_t end = at + old_name.size();
    if (end < text.size()) {
      int32_t i = static_cast<int32_t>(end);
      UChar32 next;
      U8_NEXT(bytes, i, size, next);
      if (!is_boundary(next)) continue;
    }
    out.append(text.substr(copied, at - copied));
    out.append(new_name);
    copied = end;
    found = true;
    // The loop adds one, so the next search starts right behind the replaced name.
    at = end - 1;
  }
  if (!found) return std::nullopt;
  out.append(text.substr(copied));
  return out;
}

// lstat looks at the last component itself, where stat would follow the link. Links in the folders
// above it are not judged here.
void refuse_link_target(const fs::path& canonical_workspace, const std::string& relative) {
  struct stat st;
  if (::lstat((canonical_workspace / fs::path(relative)).c_str(), &st) == 0 && S_ISLNK(st.st_mode))
    refuse(relative + ": target is not a regular file");
}

// Returns the resolved place for a file that does not exist yet, even when some of its folders are
// missing too. canonical needs an existing path, so the nearest existing ancestor is resolved and
// the missing rest is put back behind it.
fs::path new_file_target(const fs::path& canonical_workspace, std::string_view relative) {
  const fs::path rel(relative);
  if (rel.empty() || rel.is_absolute() || workspace::has_control_character(relative))
    refuse("path must stay inside the workspace");
  // Inner "." parts and a trailing slash, which yields an empty last component, are refused too:
  // "a/./b" and "a/" both fail.
  for (const auto& c : rel) {
    if (c.empty() || c == "." || c == ".." || c.has_root_name()) refuse("path must stay inside the workspace");
  }
  if (workspace::is_sensitive(rel)) refuse("sensitive locations (.git, .env, keys) cannot be written");
  const fs::path target = canonical_workspace / rel;
  fs::path ancestor = target.parent_path();
  fs::path rest;
  // With only a present in the workspace, "a/b/c.txt" stops at a with b collected in rest. The
  // walk ends at the workspace at the latest, as that was resolved as an existing folder.
  while (true) {
    struct stat st;
    if (::stat(ancestor.c_str(), &st) == 0) break;
    if (errno != ENOENT && errno != ENOTDIR) refuse(std::strerror(errno));
    rest = ancestor.filename() / rest;
    ancestor = ancestor.parent_path();
  }
  std::error_code ec;
  const fs::path resolved = fs::canonical(ancestor, ec);
  if (ec) refuse(ec.message());
  if (!paths::lies_within(canonical_workspace, resolved)) refuse("path resolves outside the workspace");
  // A folder link inside the workspace may lead into .git under a harmless name.
  if (workspace::is_sensitive((resolved / rest).lexically_relative(canonical_workspace)))
    refuse("sensitive locations (.git, .env, keys) cannot be written");
  struct stat st;
  // Only ENOENT proves the place is free. Since lstat does not follow links, a dangling link at
  // the target also counts as existing.
  if (::lstat(target.c_str(), &st) == 0 || errno != ENOENT) refuse("already exists");
  return (resolved / rest / target.filename()).lexically_normal();
}

ChangeSet prepare(const std::string& workspace, const std::vector<EditOp>& operations) {
  if (operations.empty() || operations.size() > kMaxOperations) refuse("A change set needs 1 to 40 operations");
  std::error_code ec;
  // Later containment checks and prefix cuts compare against resolved paths, so the root has to be
  // resolved as well.
  const fs::path ws = fs::canonical(fs::path(workspace), ec);
  if (ec) refuse(ec.message());

  // Entries are found by the path as spelled. A std::map keeps its elements in place, so the entry
  // pointer held during a move stays valid when the target's entry is added; order keeps the
  // sequence of first mention for the result.
  std::map<std::string, Entry> table;
  std::vector<std::string> order;
  std::map<fs::path, std::string> owners;  // the real file each key names
  std::optional<policy::RiskAssessment> risk;

  // The set carries the highest risk level met in any operation; among equal levels the first
  // assessment is kept.
  auto assess = [&](const std::string& path, bool deletion) {
    policy::RiskAssessment a = policy::assess_file_write(ws, fs::path(path), deletion);
    if (a.outside_workspace) refuse(path + " is outside the active workspace; the edit engine only writes inside it");
    if (!risk || a.level > risk->level) risk = std::move(a);
  };
  // One file, one entry: a second spelling of a file already in the set is refused.
  auto claim = [&](const fs::path& real, const std::string& path) {
    // For two new files "d//x" and "d/x" the table keys differ but the resolved target is the
    // same, so the second is refused. Otherwise two entries would hold separate texts for one
    // file.
    auto [it, inserted] = owners.emplace(real, path);
    if (!inserted && it->second != path) refuse(path + ": another path in this change set names the same file");
  };
  auto add_new = [&](const std::string& path) {
    fs::path target;
    try {
      target = new_file_target(ws, path);
    } catch (const Error& e) {
      refuse(path + ": " + e.what());
    }
    claim(target, path);
    order.push_back(path);
    return &table[path];
  };

  // Checked before the trim, so a path is refused for a control character wherever it is.
  // The sentence shows each as \u00XX: a NUL would end it, the others are invisible.
  auto refuse_control = [](const std::string& raw) {
    if (!workspace::has_control_character(raw)) return;
    std::string shown;
    for (char c : raw) {
      const auto b = static_cast<unsigned char>(c);
      if (b < 0x20 || b == 0x7F) {
        char code[8];
        std::snprintf(code, sizeof code, "\\u%04x", b);
        shown += code;
      } else {
        shown += c;
      }
    }
    refuse(shown + " is outside the active workspace; the edit engine only writes inside it");
  };

  for (const EditOp& op : operations) {
    refuse_control(operation_path(op));
    const std::string path = normalize_path(operation_path(op));
    assess(path, std::holds_alternative<Delete>(op));

    Entry* entry;
    // A path already in the table is not read again: its entry holds the earlier operations'
    // result, which the disk does not have.
    if (auto it = table.find(path); it != table.end()) {
      entry = &it->second;
    } else if (std::holds_alternative<Create>(op)) {
      entry = add_new(path);
    } else {
      fs::path real;
      try {
        real = workspace::validated_file_path(workspace, path);
      } catch (const Error& e) {
        refuse(path + ": " + e.what());
      }
      refuse_link_target(ws, path);
      std::string text = read_text(ws, real, path);
      claim(real, path);
      order.push_back(path);
      entry = &table[path];
      entry->initial = text;
      entry->current = std::move(text);
    }

    if (const auto* o = std::get_if<Replace>(&op)) {
      if (o->expected_hash) check_hash(*o->expected_hash, *entry, path);
      if (!entry->current) refuse(path + " was deleted earlier in this change set");
      if (o->old_text.empty() || o->old_text == o->new_text)
        refuse(path + ": replace needs nonempty, different old_text and new_text");
      std::string& cur = *entry->current;
      const std::string old_text = normalize_newlines(cur, o->old_text);
      const std::size_t n = count_occurrences(cur, old_text);
      // Zero matches means the text is not there, and more than one leaves open which was meant,
      // so both are refused.
      if (n != 1)
        refuse(path + ": old_text must occur exactly once (found " + std::to_string(n) + "); include more surrounding lines");
      const std::string new_text = normalize_newlines(cur, o->new_text);
      cur.replace(cur.find(old_text), old_text.size(), new_text);
    } else if (const auto* o = std::get_if<ReplaceRange>(&op)) {
      check_hash(o->expected_hash, *entry, path);
      if (!entry->current) refuse("File was deleted earlier in this change set");
      std::string& cur = *entry->current;
      const std::string_view sep = separator_of(cur);
      auto elements = split_elements(cur, sep);
      if (o->start_line == 0 || o->start_line > o->end_line || o->end_line > elements.size()) {
        refuse(path + ": line range " + std::to_string(o->start_line) + "-" + std::to_string(o->end_line) +
             " is outside the file (" + std::to_string(elements.size()) + " lines)");
      }
      std::string replacement = normalize_newlines(cur, o->new_text);
      // The join puts a separator behind the replacement, so one already at its end is dropped;
      // keeping it would add a blank line.
      if (replacement.size() >= sep.size() && std::string_view(replacement).substr(replacement.size() - sep.size()) == sep)
        replacement.resize(replacement.size() - sep.size());
      std::vector<std::string> next(elements.begin(), elements.begin() + static_cast<long>(o->start_line - 1));
      // An empty replacement adds no element, so the range is removed and not left as a blank
      // line.
      if (!replacement.empty()) next.push_back(std::move(replacement));
      next.insert(next.end(), elements.begin() + static_cast<long>(o->end_line), elements.end());
      cur = text::join(next, sep);
    } else if (std::holds_alternative<InsertAfterSymbol>(op) || std::holds_alternative<InsertBeforeSymbol>(op)) {
      const bool after = std::holds_alternative<InsertAfterSymbol>(op);
      const std::string& symbol = after ? std::get<InsertAfterSymbol>(op).symbol : std::get<InsertBeforeSymbol>(op).symbol;
      std::string content = after ? std::get<InsertAfterSymbol>(op).content : std::get<InsertBeforeSymbol>(op).content;
      if (!entry->current) refuse("File was deleted earlier in this change set");
      std::string& cur = *entry->current;
      // The symbol is looked up in the current text, so its lines already reflect earlier edits.
      auto span = symbol_lines(path, cur, symbol);
      while (!content.empty() && content.back() == '\n') content.pop_back();
      content = normalize_newlines(cur, content);
      const std::string_view sep = separator_of(cur);
      auto elements = split_elements(cur, sep);
      std::size_t index = after ? span.second : span.first - 1;
      if (index > elements.size()) index = elements.size();
      // The extra separator, together with the one added by the join, leaves one blank line
      // between the content and the symbol.
      elements.insert(elements.begin() + static_cast<long>(index),
                      after ? std::string(sep) + content : content + std::string(sep));
      cur = text::join(elements, sep);
    } else if (const auto* o = std::get_if<Create>(&op)) {
      // Creating a path that was deleted or moved away earlier in the set is allowed; as its
      // initial text remains, the outcome is a change to that file and not a creation.
      if (entry->current) refuse(path + " already exists; use a replace operation");
      if (o->content.empty() || o->content.size() > kMaxFileBytes)
        refuse(path + ": new file must contain 1 byte to 256 KB");
      entry->current = o->content;
    } else if (const auto* o = std::get_if<Delete>(&op)) {
      check_hash(o->expected_hash, *entry, path);
      entry->current.reset();
    } else if (const auto* o = std::get_if<Move>(&op)) {
      refuse_control(o->to);
      std::string to;
      try {
        to = normalize_path(o->to);
      } catch (const Error&) {
        refuse(path + ": move needs a different target path");
      }
      if (to == path) refuse(path + ": move needs a different target path");
      assess(to, false);
      if (!entry->current) refuse(path + " does not exist (or was deleted earlier in this change set)");
      // The source is emptied before the target is checked; a refusal then throws away the whole
      // table, so nothing has to be put back.
      std::string moved = std::move(*entry->current);
      entry->current.reset();
      // A target already in the table may be reused once it is empty. That allows a swap: a to t,
      // b to a, t to b ends with a and b exchanged and t without any text.
      if (auto it = table.find(to); it != table.end()) {
        if (it->second.current) refuse(to + " already exists; moves never overwrite");
        it->second.current = std::move(moved);
      } else {
        Entry* target = add_new(to);
        target->current = std::move(moved);
      }
      continue;  // the size limit does not apply to the emptied source
    } else if (const auto* o = std::get_if<RenameSymbol>(&op)) {
      if (!is_identifier(o->old_name) || !is_identifier(o->new_name) || o->old_name == o->new_name)
        refuse(path + ": rename_symbol needs two different valid identifiers");
      if (!entry->current) refuse(path + " was deleted earlier in this change set");
      auto renamed = rename_identifier(*entry->current, o->old_name, o->new_name);
      if (!renamed) refuse(path + ": symbol " + o->old_name + " was not found");
      entry->current = std::move(*renamed);
    }

    // Checked after each edit and not just at the end, so a text that grows too large is refused
    // even if a later operation would shrink it.
    if (entry->current && entry->current->size() > kMaxFileBytes) refuse(path + ": result exceeds 256 KB");
  }

  ChangeSet cs;
  for (const auto& path : order) {
    const Entry& e = table[path];
    // Neither text exists for a path that was created and then moved away within the set, so it
    // leaves no change behind.
    if (!e.initial && !e.current) continue;
    // Edits that cancel each other out are dropped; if that empties the whole set, it is refused
    // below.
    if (e.initial && e.current && *e.initial == *e.current) continue;
    auto before = count_lines(e.initial);
    auto after = count_lines(e.current);
    // Skips the equal lines at the start and end and counts all between as changed. From a b c d e
    // to a X c Y e, p and s are 1, so three lines are added and three removed, the unchanged c
    // included. A change of line endings alone counts 0 and 0 but is still a change.
    std::size_t p = 0;
    while (p < before.size() && p < after.size() && before[p] == after[p]) ++p;
    // The suffix may not reach into the prefix: from "a a" to "a a a", p is 2 and s stays 0,
    // giving one line added. Without the bound the subtractions below could wrap around.
    std::size_t s = 0;
    while (s < before.size() - p && s < after.size() - p &&
           before[before.size() - 1 - s] == after[after.size() - 1 - s])
      ++s;
    PreparedChange c;
    c.path = path;
    c.before = e.initial;
    c.after = e.current;
    if (e.initial) c.before_hash = hash::sha256_hex(*e.initial);
    // A removed file gets the kDeleted marker in place of a hash, while a created one has no
    // before_hash assigned.
    c.after_hash = e.current ? hash::sha256_hex(*e.current) : std::string(kDeleted);
    c.added_lines = after.size() - p - s;
    c.removed_lines = before.size() - p - s;
    cs.changes.push_back(std::move(c));
  }
  if (cs.changes.empty()) refuse("The change set does not change any file");
  cs.id = ids::new_uuid();
  cs.workspace = utf8::lossy(ws.string());
  // There is at least one operation and each is assessed first, so a risk is present by now.
  cs.risk = std::move(*risk);
  return cs;
}

}  // namespace bv::changeset

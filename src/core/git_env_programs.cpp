#include <algorithm>
#include <string_view>

#include "core/git_env.hpp"
#include "core/git_env_parts.hpp"
#include "core/text.hpp"

namespace bv::git_env {
using namespace detail;

namespace {

// "section.name.variable" or "section.variable": git writes section and variable in lower
// case; the name keeps its case and may hold dots.
struct Entry {
  std::string_view scope, key, section, name, variable, value;
};

Entry split(std::string_view scope, std::string_view key, std::string_view value) {
  const std::size_t first = std::min(key.find('.'), key.size());
  const std::size_t last = key.rfind('.');
  Entry e{scope, key, key.substr(0, first), {}, {}, value};
  if (last == std::string_view::npos) return e;
  e.variable = key.substr(last + 1);
  if (last > first) e.name = key.substr(first + 1, last - first - 1);
  return e;
}

bool names_driver(const Entry& e) { return (e.section == "filter" || e.section == "merge") && !e.name.empty(); }

bool names_helper(const Entry& e) { return e.section == "credential" && e.variable == "helper"; }

// For a key that names a program, what stands in when the user's own configuration has no
// value for it: git's default program, or empty, which starts nothing (the command fails
// where it needs the program).
std::optional<std::string_view> program_default(const Entry& e) {
  // git-lfs looks for its transfer agents in every key that holds these words.
  const std::string lower = text::ascii_lower(e.key);
  if (lower.find("customtransfer") != std::string::npos || lower.find("standalonetransferagent") != std::string::npos)
    return "";
  if (e.section == "lfs" && text::ascii_lower(e.name).starts_with("extension.")) return "";
  if (e.section == "diff" && (e.name.empty() ? e.variable == "external" : e.variable == "textconv" || e.variable == "command"))
    return "";
  if (e.section == "gpg" && e.variable == "program") {
    if (e.name.empty() || e.name == "openpgp") return "gpg";
    if (e.name == "x509") return "gpgsm";
    if (e.name == "ssh") return "ssh-keygen";
    return "";
  }
  if (e.section == "gpg" && e.name == "ssh" && e.variable == "defaultkeycommand") return "";
  if (e.section == "core" && e.name.empty() && e.variable == "sshcommand") return "ssh";
  if (e.section == "core" && e.name.empty() && e.variable == "askpass") return "";
  return std::nullopt;
}

std::vector<Entry> parse_listing(const std::vector<ConfigEntry>& listed) {
  std::vector<Entry> entries;
  entries.reserve(listed.size());
  for (const ConfigEntry& e : listed) entries.push_back(split(e.scope, e.key, e.value));
  return entries;
}

}  // namespace

std::vector<std::string> listing_arguments() { return {"config", "-z", "--show-scope", "--show-origin", "--list"}; }

bool from_repository(std::string_view scope) { return scope != "system" && scope != "global" && scope != "command"; }

std::vector<ConfigEntry> config_entries(std::string_view listing) {
  std::vector<ConfigEntry> entries;
  while (!listing.empty()) {
    const std::size_t scope_end = listing.find('\0');
    if (scope_end == std::string_view::npos) break;
    ConfigEntry e;
    e.scope = listing.substr(0, scope_end);
    listing.remove_prefix(scope_end + 1);
    const std::size_t entry_end = std::min(listing.find('\0'), listing.size());
    const std::string_view entry = listing.substr(0, entry_end);
    listing.remove_prefix(std::min(entry_end + 1, listing.size()));
    const std::size_t line = entry.find('\n');
    e.key = entry.substr(0, line);
    if (line != std::string_view::npos) e.value = entry.substr(line + 1);
    entries.push_back(std::move(e));
  }
  return entries;
}

namespace detail {

// Each entry is "scope" NUL "origin" NUL "key" [LF "value"] NUL.
Listing origin_entries(std::string_view listing) {
  Listing out;
  auto field = [&listing]() -> std::optional<std::string_view> {
    const std::size_t end = listing.find('\0');
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view f = listing.substr(0, end);
    listing.remove_prefix(end + 1);
    return f;
  };
  while (!listing.empty()) {
    const auto scope = field(), origin = field(), entry = field();
    if (!scope || !origin || !entry) break;
    const std::size_t line = entry->find('\n');
    ConfigEntry e{std::string(*scope), std::string(entry->substr(0, line)), {}};
    if (line != std::string_view::npos) e.value = entry->substr(line + 1);
    out.entries.push_back(std::move(e));
    out.origins.emplace_back(*origin);
  }
  return out;
}

RepositoryPrograms programs_from_entries(const std::vector<ConfigEntry>& listed) {
  const std::vector<Entry> entries = parse_listing(listed);

  // The last entry wins, as it does for git: of the user's own configuration, or of all.
  auto last = [&](bool users_only, std::string_view section, std::string_view name,
                  std::string_view variable) -> std::optional<std::string_view> {
    std::optional<std::string_view> out;
    for (const Entry& e : entries)
      if ((!users_only || !from_repository(e.scope)) && e.section == section && e.name == name &&
          e.variable == variable)
        out = e.value;
    return out;
  };
  auto repository_sets = [&](std::string_view section, std::string_view name, std::string_view variable) {
    for (const Entry& e : entries)
      if (from_repository(e.scope) && e.section == section && e.name == name && e.variable == variable) return true;
    return false;
  };

  std::vector<std::pair<std::string, std::string>> defined;  // section, name
  for (const Entry& e : entries) {
    if (!from_repository(e.scope) || !names_driver(e)) continue;
    std::pair<std::string, std::string> item{std::string(e.section), std::string(e.name)};
    if (std::find(defined.begin(), defined.end(), item) == defined.end()) defined.push_back(std::move(item));
  }

  RepositoryPrograms out;
  for (const auto& [section, name] : defined) {
    const std::string prefix = section + "." + name + ".";
    if (section == "merge") {
      out.settings.emplace_back(prefix + "driver", std::string(last(true, "merge", name, "driver").value_or("")));
      continue;
    }
    // A variable the repository sets takes the user's value, or none: empty. Git ignores
    // smudge and clean once process is set at all, even empty, so the user's smudge and
    // clean no longer run where the repository sets process.
    auto passed = [&](std::string_view variable) -> std::optional<std::string_view> {
      const auto users = last(true, "filter", name, variable);
      if (repository_sets("filter", name, variable)) return users.value_or("");
      return users;
    };
    auto runs = [](std::optional<std::string_view> process, std::optional<std::string_view> program) {
      return process ? !process->empty() : program && !program->empty();
    };
    auto lost = [&](std::string_view direction) {
      return runs(last(false, "filter", name, "process"), last(false, "filter", name, direction)) &&
             !runs(passed("process"), passed(direction));
    };
    const bool turned_off = lost("smudge") || lost("clean");
    for (const char* variable : {"smudge", "clean", "process"})
      if (repository_sets("filter", name, variable))
        out.settings.emplace_back(prefix + variable, std::string(*passed(variable)));
    if (turned_off) {
      out.settings.emplace_back(prefix + "required", "false");
      out.turned_off_filters.push_back(name);
    } else if (repository_sets("filter", name, "required")) {
      out.settings.emplace_back(prefix + "required",
                                std::string(last(true, "filter", name, "required").value_or("false")));
    }
  }
  std::sort(out.turned_off_filters.begin(), out.turned_off_filters.end());

  // Every other key that names a program takes the user's value or the stand-in. Credential
  // helpers form a list: an empty entry clears it, and the user's own are added back.
  std::vector<std::string_view> keys;
  for (const Entry& e : entries)
    if (from_repository(e.scope) && (names_helper(e) || program_default(e)) &&
        std::find(keys.begin(), keys.end(), e.key) == keys.end())
      keys.push_back(e.key);
  for (std::string_view key : keys) {
    const Entry first = split({}, key, {});
    std::optional<std::string_view> users;
    if (names_helper(first)) out.settings.emplace_back(std::string(key), "");
    for (const Entry& e : entries) {
      if (from_repository(e.scope) || e.key != key) continue;
      if (names_helper(first)) out.settings.emplace_back(std::string(key), std::string(e.value));
      users = e.value;
    }
    if (!names_helper(first)) out.settings.emplace_back(std::string(key), std::string(users.value_or(*program_default(first))));
  }
  return out;
}

}  // namespace detail

RepositoryPrograms programs_from_listing(std::string_view listing) { return programs_from_entries(config_entries(listing)); }

}  // namespace bv::git_env

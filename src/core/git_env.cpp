#include "core/git_env.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "core/cancel.hpp"
#include "core/error.hpp"

namespace bv::git_env {

namespace {

constexpr std::string_view kNowhere = "/dev/null";

std::optional<std::string> absolute(const char* value) {
  if (!value || value[0] != '/') return std::nullopt;
  return std::string(value);
}

bool is_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<std::string> usable(const std::optional<std::string>& value) {
  if (!value || value->empty() || value->front() != '/') return std::nullopt;
  return value;
}

bool replaced(std::string_view entry) {
  for (std::string_view name : {"GIT_CONFIG_GLOBAL=", "XDG_CONFIG_HOME=", "GIT_CONFIG_COUNT="})
    if (entry.starts_with(name)) return true;
  return entry.starts_with("GIT_CONFIG_KEY_") || entry.starts_with("GIT_CONFIG_VALUE_");
}

}  // namespace

Host Host::current() { return Host{absolute(std::getenv("HOME")), absolute(std::getenv("XDG_CONFIG_HOME"))}; }

std::string global_config(const Host& host) {
  const auto home = usable(host.home);
  if (home) {
    const std::string own = *home + "/.gitconfig";
    if (is_file(own)) return own;
  }
  if (const auto xdg = usable(host.xdg_config_home)) {
    if (const std::string file = *xdg + "/git/config"; is_file(file)) return file;
  } else if (home) {
    if (const std::string file = *home + "/.config/git/config"; is_file(file)) return file;
  }
  return std::string(kNowhere);
}

std::string config_home(const Host& host) {
  if (const auto xdg = usable(host.xdg_config_home)) return *xdg;
  if (const auto home = usable(host.home)) return *home + "/.config";
  return std::string(kNowhere);
}

std::vector<std::string> variables(const Host& host) {
  return {"GIT_CONFIG_GLOBAL=" + global_config(host),
          "XDG_CONFIG_HOME=" + config_home(host),
          "GIT_CONFIG_COUNT=2",
          "GIT_CONFIG_KEY_0=core.fsmonitor",
          "GIT_CONFIG_VALUE_0=false",
          "GIT_CONFIG_KEY_1=core.pager",
          "GIT_CONFIG_VALUE_1=cat"};
}

std::vector<std::string> with_variables(std::vector<std::string> env, const Host& host) {
  std::erase_if(env, [](const std::string& entry) { return replaced(entry); });
  for (auto& v : variables(host)) env.push_back(std::move(v));
  return env;
}

std::vector<std::string> forced_options() {
  return {"-c", "core.fsmonitor=false",  "-c", "diff.external=",    "-c", "core.pager=cat",
          "-c", "commit.gpgSign=false",  "-c", "tag.gpgSign=false", "-c", "merge.verifySignatures=false"};
}

namespace {

// The configuration files that come with the repository; system, global and command-line
// entries are the user's own.
bool from_repository(std::string_view scope) {
  return scope != "system" && scope != "global" && scope != "command";
}

struct Entry {
  std::string_view scope, section, name, variable, value;
};

// "filter.<name>.<variable>" or "merge.<name>.<variable>"; the name may hold dots.
std::optional<Entry> split(std::string_view scope, std::string_view key, std::string_view value) {
  const std::size_t first = key.find('.');
  const std::size_t last = key.rfind('.');
  if (first == std::string_view::npos || last <= first + 1) return std::nullopt;
  return Entry{scope, key.substr(0, first), key.substr(first + 1, last - first - 1), key.substr(last + 1), value};
}

}  // namespace

std::vector<std::string> listing_arguments() {
  return {"config", "-z", "--show-scope", "--get-regexp", "^(filter|merge)\\."};
}

RepositoryPrograms programs_from_listing(std::string_view listing) {
  // Each entry is "scope" NUL "key" [LF "value"] NUL.
  std::vector<Entry> entries;
  while (!listing.empty()) {
    const std::size_t scope_end = listing.find('\0');
    if (scope_end == std::string_view::npos) break;
    const std::string_view scope = listing.substr(0, scope_end);
    listing.remove_prefix(scope_end + 1);
    const std::size_t entry_end = std::min(listing.find('\0'), listing.size());
    const std::string_view entry = listing.substr(0, entry_end);
    listing.remove_prefix(std::min(entry_end + 1, listing.size()));
    const std::size_t line = entry.find('\n');
    const std::string_view key = entry.substr(0, line);
    const std::string_view value = line == std::string_view::npos ? std::string_view() : entry.substr(line + 1);
    if (auto e = split(scope, key, value)) entries.push_back(*e);
  }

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
    if (!from_repository(e.scope) || (e.section != "filter" && e.section != "merge")) continue;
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
  return out;
}

RepositoryPrograms repository_programs(process::Command git) {
  const auto listing = listing_arguments();
  git.args.insert(git.args.end(), listing.begin(), listing.end());
  if (!git.cancel) git.cancel = cancel::current();
  git.input.reset();
  git.on_output = nullptr;
  const process::Result r = process::run(std::move(git));
  if (r.cancelled || r.hit_cancel) throw Error("Git was stopped");
  // 1: no entry matched.
  if (r.exit_code == 1 && r.out.empty()) return {};
  if (!r.success()) {
    std::string_view err = r.err;
    while (!err.empty() && (err.back() == '\n' || err.back() == '\r' || err.back() == ' ')) err.remove_suffix(1);
    throw Error(err.empty() ? std::string("Could not read the repository's configuration") : std::string(err));
  }
  return programs_from_listing(r.out);
}

std::vector<std::string> with_settings(std::vector<std::string> env, const std::vector<Setting>& settings) {
  if (settings.empty()) return env;
  constexpr std::string_view kCount = "GIT_CONFIG_COUNT=";
  std::size_t count = 0;
  auto at = std::find_if(env.begin(), env.end(), [&](const std::string& e) { return e.starts_with(kCount); });
  if (at != env.end()) {
    count = static_cast<std::size_t>(std::strtoull(at->c_str() + kCount.size(), nullptr, 10));
    env.erase(at);
  }
  for (const auto& [key, value] : settings) {
    env.push_back("GIT_CONFIG_KEY_" + std::to_string(count) + "=" + key);
    env.push_back("GIT_CONFIG_VALUE_" + std::to_string(count) + "=" + value);
    ++count;
  }
  env.push_back(std::string(kCount) + std::to_string(count));
  return env;
}

}  // namespace bv::git_env

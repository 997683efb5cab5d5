/*
 * Builds the environment entries and "-c" options that fix git's configuration from outside any
 * file. The pieces stack in one order: with_variables clears inherited entries and lays down a
 * count of 2, then each with_settings call reads the count, numbers its own pairs from there and
 * writes the new total. repository_environment runs that whole chain for one folder, ending with
 * what repository_programs finds there. Apart from Host::current, which reads the process
 * environment, the functions here keep no state and work on values passed in.
 */
#include "core/git_env.hpp"

#include <algorithm>
#include <cstdlib>
#include <string_view>

namespace bv::git_env {

namespace {

constexpr std::string_view kNowhere = "/dev/null";

std::optional<std::string> absolute(const char* value) {
  // An empty value is refused here too: its first character is the terminating NUL, not '/'.
  if (!value || value[0] != '/') return std::nullopt;
  return std::string(value);
}

// Checked again because a Host can be filled in by a caller as well as by Host::current.
std::optional<std::string> usable(const std::optional<std::string>& value) {
  if (!value || value->empty() || value->front() != '/') return std::nullopt;
  return value;
}

bool replaced(std::string_view entry) {
  // The "=" is part of each name, so a longer variable that merely begins the same way stays.
  for (std::string_view name : {"GIT_CONFIG_GLOBAL=", "XDG_CONFIG_HOME=", "GIT_CONFIG_COUNT="})
    if (entry.starts_with(name)) return true;
  return entry.starts_with("GIT_CONFIG_KEY_") || entry.starts_with("GIT_CONFIG_VALUE_");
}

}  // namespace

Host Host::current() { return Host{absolute(std::getenv("HOME")), absolute(std::getenv("XDG_CONFIG_HOME"))}; }

std::string config_home(const Host& host) {
  if (const auto xdg = usable(host.xdg_config_home)) return *xdg;
  if (const auto home = usable(host.home)) return *home + "/.config";
  return std::string(kNowhere);
}

std::vector<std::string> variables(const Host& host) {
  std::vector<std::string> out;
  if (!usable(host.home)) out.push_back("GIT_CONFIG_GLOBAL=" + std::string(kNowhere));
  // The count must equal the number of KEY/VALUE pairs listed here, numbered from 0; with_settings
  // goes on from it.
  for (std::string v : {"XDG_CONFIG_HOME=" + config_home(host), std::string("GIT_CONFIG_COUNT=2"),
                        std::string("GIT_CONFIG_KEY_0=core.fsmonitor"), std::string("GIT_CONFIG_VALUE_0=false"),
                        std::string("GIT_CONFIG_KEY_1=core.pager"), std::string("GIT_CONFIG_VALUE_1=cat")})
    out.push_back(std::move(v));
  return out;
}

std::vector<std::string> with_variables(std::vector<std::string> env, const Host& host) {
  // Removal comes before adding, so no name ends up in the environment twice with two values.
  std::erase_if(env, [](const std::string& entry) { return replaced(entry); });
  for (auto& v : variables(host)) env.push_back(std::move(v));
  return env;
}

std::vector<Setting> forced_settings() {
  return {{"core.fsmonitor", "false"},          {"core.pager", "cat"},
          {"commit.gpgSign", "false"},          {"tag.gpgSign", "false"},
          {"merge.verifySignatures", "false"},  {"log.showSignature", "false"},
          {"submodule.recurse", "false"},       {"diff.ignoreSubmodules", "all"},
          {"status.submoduleSummary", "false"}};
}

std::vector<std::string> forced_options() {
  std::vector<std::string> out;
  for (const auto& [key, value] : forced_settings()) out.insert(out.end(), {"-c", key + "=" + value});
  out.insert(out.end(), {"-c", "diff.external="});
  return out;
}

bool selects_repository(std::string_view entry) {
  for (std::string_view name : {"GIT_DIR=", "GIT_WORK_TREE=", "GIT_INDEX_FILE=", "GIT_OBJECT_DIRECTORY=",
                                "GIT_ALTERNATE_OBJECT_DIRECTORIES=", "GIT_COMMON_DIR=", "GIT_NAMESPACE="})
    if (entry.starts_with(name)) return true;
  return false;
}

std::vector<std::string> with_settings(std::vector<std::string> env, const std::vector<Setting>& settings) {
  if (settings.empty()) return env;
  constexpr std::string_view kCount = "GIT_CONFIG_COUNT=";
  std::size_t count = 0;
  auto at = std::find_if(env.begin(), env.end(), [&](const std::string& e) { return e.starts_with(kCount); });
  if (at != env.end()) {
    // Read before the erase, which invalidates `at`. A value without leading digits counts as 0.
    count = static_cast<std::size_t>(std::strtoull(at->c_str() + kCount.size(), nullptr, 10));
    env.erase(at);
  }
  // Numbering goes on without a gap: after a count of 2, the nine forced settings take 2 to 10 and
  // the count becomes 11. Where git takes a single value, the later entry wins, so the order of
  // `settings` matters.
  for (const auto& [key, value] : settings) {
    env.push_back("GIT_CONFIG_KEY_" + std::to_string(count) + "=" + key);
    env.push_back("GIT_CONFIG_VALUE_" + std::to_string(count) + "=" + value);
    ++count;
  }
  env.push_back(std::string(kCount) + std::to_string(count));
  return env;
}

std::vector<std::string> repository_environment(std::vector<std::string> env, const Host& host,
                                                const std::filesystem::path& folder) {
  std::erase_if(env, [](const std::string& e) { return selects_repository(e); });
  env = with_settings(with_variables(std::move(env), host), forced_settings());
  process::Command git;
  git.program = "git";
  git.args = {"-C", folder.string()};
  // Copied, not moved: the same entries are extended below, and the repository is read under the
  // settings already forced.
  git.env = env;
  return with_settings(std::move(env), repository_programs(std::move(git)).settings);
}

}  // namespace bv::git_env

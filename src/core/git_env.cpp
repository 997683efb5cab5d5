#include "core/git_env.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <string_view>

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
  return {"-c", "core.fsmonitor=false", "-c", "diff.external=", "-c", "core.pager=cat"};
}

}  // namespace bv::git_env

#include "engineering/worktree_validation.hpp"

#include <algorithm>
#include <chrono>
#include <sstream>
#include <system_error>

#include "core/error.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "engineering/worktree.hpp"
#include "exec/runner.hpp"

namespace bv::worktree {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kProbedNames = 40;
constexpr std::chrono::seconds kProbeTimeout{20};

// Where each named top-level module would be imported from, one "name\torigin" line each,
// found without importing anything. The source roots go where PYTHONPATH would put them
// (after the current folder, before the standard library) but only once the interpreter
// has started: at start-up a folder on PYTHONPATH could hand it a sitecustomize module,
// and the worktree's code must not run before the user approved the validators.
constexpr const char* kImportProbe =
    "import importlib.util, os, sys\n"
    "n = int(sys.argv[1])\n"
    "roots, names = sys.argv[2:2 + n], sys.argv[2 + n:]\n"
    "std = os.path.dirname(os.__file__)\n"
    "at = next((i for i, p in enumerate(sys.path) if p == std or p.endswith('.zip')), len(sys.path))\n"
    "sys.path[at:at] = roots\n"
    "for n in names:\n"
    "    try:\n"
    "        s = importlib.util.find_spec(n)\n"
    "    except Exception:\n"
    "        s = None\n"
    "    o = ''\n"
    "    if s is not None:\n"
    "        o = s.origin if s.origin and s.origin != 'namespace' else next(iter(s.submodule_search_locations or []), '')\n"
    "    print(n + '\\t' + (o or ''))\n";

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

bool inside(const fs::path& p, const fs::path& folder) {
  auto [f, _] = std::mismatch(folder.begin(), folder.end(), p.begin(), p.end());
  return f == folder.end();
}

bool python_project(const fs::path& path) {
  for (const char* marker : {"pyproject.toml", "setup.py", "setup.cfg", "requirements.txt"})
    if (is_file(path / marker)) return true;
  return false;
}

bool identifier(const std::string& name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  for (char c : name)
    if (!(c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

// The top-level packages and modules the worktree's source roots hold: packages in each,
// single modules in "src" only (a root full of scripts is not a library).
std::vector<std::string> own_modules(const std::vector<fs::path>& roots, const fs::path& src) {
  std::vector<std::string> names;
  for (const auto& root : roots) {
    std::error_code ec;
    for (fs::directory_iterator it(root, ec), end; !ec && it != end && names.size() < kProbedNames; it.increment(ec)) {
      const fs::path& p = it->path();
      std::string name = p.filename().string();
      if (is_dir(p) && is_file(p / "__init__.py")) {
        if (identifier(name)) names.push_back(name);
      } else if (root == src && p.extension() == ".py" && is_file(p)) {
        name = p.stem().string();
        if (identifier(name) && name != "conftest") names.push_back(name);
      }
    }
  }
  return names;
}

// Asks the interpreter the validators run where the worktree's own modules come from; a
// module found outside the worktree means they would test someone else's copy. An
// interpreter that cannot be asked leaves the question to the validators themselves.
void probe_imports(const fs::path& path, const std::vector<fs::path>& roots, const std::vector<std::string>& names,
                   ValidationSetup& setup) {
  if (names.empty()) return;
  std::vector<std::string> args = {"-c", kImportProbe, std::to_string(roots.size())};
  for (const auto& r : roots) args.push_back(r.string());
  args.insert(args.end(), names.begin(), names.end());
  std::vector<std::string> overlay;
  for (const auto& e : setup.environment)
    if (!e.starts_with("PYTHONPATH=")) overlay.push_back(e);
  overlay.push_back("PYTHONPATH=");
  permissions::ProcessOutcome outcome;
  try {
    outcome = permissions::run_process("python3", args, path, kProbeTimeout, nullptr, overlay);
  } catch (const Error&) {
    return;
  }
  if (outcome.exit_code != 0) return;
  std::istringstream lines(outcome.stdout_text);
  for (std::string line; std::getline(lines, line);) {
    const auto tab = line.find('\t');
    if (tab == std::string::npos) continue;
    const std::string name = line.substr(0, tab);
    const std::string origin(text::trim(line.substr(tab + 1)));
    if (origin.empty()) continue;
    std::error_code ec;
    const fs::path real = fs::weakly_canonical(fs::path(origin), ec);
    if (ec || inside(real, path)) continue;
    setup.unreachable.push_back("The validators would import " + name + " from " + utf8::path_text(real) +
                                ", not from this worktree, so the worktree's code cannot be validated here");
  }
}

void prepare_python(const fs::path& path, ValidationSetup& setup) {
  if (!python_project(path)) return;
  std::vector<fs::path> roots;
  if (is_dir(path / "src")) roots.push_back(path / "src");
  roots.push_back(path);
  std::string joined;
  for (const auto& r : roots) {
    const std::string text = utf8::path_text(r);
    if (text.find(':') != std::string::npos) {
      setup.unreachable.push_back("The worktree's folder " + utf8::path_text(path) +
                                  " holds a colon, so Python cannot be pointed at its code");
      return;
    }
    if (!joined.empty()) joined += ':';
    joined += text;
  }
  setup.environment.push_back("PYTHONPATH=" + joined);
  // The worktree is committed whole on integration: no caches left in it.
  setup.environment.push_back("PYTHONDONTWRITEBYTECODE=1");
  probe_imports(path, roots, own_modules(roots, path / "src"), setup);
}

// The link an entry of the repository's node_modules gets: a package the repository links
// back into its own tree (a workspace package) is the worktree's copy.
fs::path link_target(const fs::path& entry, const fs::path& root, const fs::path& path) {
  std::error_code ec;
  if (!fs::is_symlink(entry, ec)) return entry;
  const fs::path real = fs::canonical(entry, ec);
  if (ec || !inside(real, root) || inside(real, root / "node_modules")) return entry;
  const fs::path mine = path / real.lexically_relative(root);
  return fs::exists(mine, ec) ? mine : entry;
}

void link_entries(const fs::path& from, const fs::path& to, const fs::path& root, const fs::path& path, bool top) {
  std::error_code ec;
  for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path entry = it->path();
    const fs::path target = to / entry.filename();
    std::error_code exists_ec;
    if (fs::exists(fs::symlink_status(target, exists_ec))) continue;
    const std::string name = entry.filename().string();
    // A scope folder is entered once, so each of its packages can be linked as above.
    if (top && name.starts_with('@') && !fs::is_symlink(entry, exists_ec) && is_dir(entry)) {
      fs::create_directory(target);
      link_entries(entry, target, root, path, false);
      continue;
    }
    fs::create_symlink(link_target(entry, root, path), target);
  }
  if (ec) throw fs::filesystem_error("reading " + utf8::path_text(from), ec);
}

void prepare_node(const fs::path& root, const fs::path& path, ValidationSetup& setup) {
  const fs::path from = root / "node_modules";
  if (!is_dir(from)) return;
  const fs::path to = path / "node_modules";
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(to, ec);
  // Something the worker put there (a link, its own install) is its own business.
  if (fs::exists(st) && !fs::is_directory(st)) return;
  bool ignored = false;
  try {
    git(path, {"check-ignore", "-q", "node_modules/"});
    ignored = true;
  } catch (const Error&) {
  }
  if (!ignored) {
    setup.unreachable.push_back(
        "Git does not ignore node_modules in this project, so the repository's installed packages cannot be "
        "linked into the worktree without being committed; its validators cannot run here");
    return;
  }
  try {
    fs::create_directories(to);
    link_entries(from, to, root, path, true);
  } catch (const fs::filesystem_error& e) {
    setup.unreachable.push_back("The repository's installed packages could not be linked into the worktree: " +
                                std::string(e.code().message()));
  }
}

}  // namespace

ValidationSetup prepare_validation(const fs::path& root, const fs::path& path) {
  ValidationSetup setup;
  prepare_node(root, path, setup);
  prepare_python(path, setup);
  return setup;
}

}  // namespace bv::worktree

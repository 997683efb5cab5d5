#include "workspace/package_config.hpp"

#include <yaml.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <system_error>

#include "core/text.hpp"
#include "core/utf8.hpp"
#include "workspace/workspace.hpp"

namespace bv::package_config {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUnreadable = "(there, but could not be read; the package tool still reads it)";

// The file's bytes; nothing when it is not there; an unreadable-file entry when it is there
// but is a link, not a regular file or too large.
std::optional<std::string> read_file(const fs::path& root, std::string_view name, std::vector<Entry>& out) {
  std::error_code ec;
  const auto st = fs::symlink_status(root / name, ec);
  if (ec || st.type() == fs::file_type::not_found) return std::nullopt;
  try {
    return workspace::read_file_bytes(root, name, kReadLimit);
  } catch (const std::exception&) {
    out.push_back({std::string(name), std::string(kUnreadable)});
    return std::nullopt;
  }
}

// The .npmrc keys that change what a script runs.
constexpr std::string_view kScriptKeys[] = {"script-shell", "node-options", "shell",
                                            "userconfig",   "globalconfig", "prefix"};
// The .npmrc keys that move npm's installs out of the project.
constexpr std::string_view kInstallKeys[] = {"global", "location", "prefix"};

// .npmrc is an ini file; npm takes a key however it is quoted, with "[]" for a list, and its
// environment form spells dashes as underscores.
template <std::size_t N>
void read_npmrc(const std::string& text, const std::string_view (&keys)[N], std::vector<Entry>& out) {
  std::size_t at = 0;
  while (at <= text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string_view line = text::trim(std::string_view(text).substr(at, end - at));
    at = end + 1;
    if (line.empty() || line[0] == ';' || line[0] == '#' || line[0] == '[') continue;
    const auto eq = line.find('=');
    std::string_view key = text::trim(line.substr(0, eq));
    if (key.size() >= 2 && (key.front() == '"' || key.front() == '\'') && key.back() == key.front())
      key = key.substr(1, key.size() - 2);
    if (key.ends_with("[]")) key.remove_suffix(2);
    std::string normal = text::ascii_lower(key);
    std::replace(normal.begin(), normal.end(), '_', '-');
    if (std::find(std::begin(keys), std::end(keys), normal) == std::end(keys)) continue;
    const std::string_view value = eq == std::string_view::npos ? std::string_view() : text::trim(line.substr(eq + 1));
    out.push_back({".npmrc " + utf8::lossy(key), utf8::lossy(value)});
  }
}

// A YAML value written out on one line, within a budget of nodes and bytes: an alias may
// stand for a large tree many times over.
struct Render {
  yaml_document_t* doc;
  std::size_t nodes = 0;
  std::string out;
  static constexpr std::size_t kMaxNodes = 4096;
  static constexpr std::size_t kMaxBytes = 65536;

  void node(yaml_node_t* n, int depth) {
    if (!n || ++nodes > kMaxNodes || out.size() > kMaxBytes || depth > 64) {
      if (!out.ends_with("…")) out += "…";
      return;
    }
    switch (n->type) {
      case YAML_SCALAR_NODE:
        out.append(reinterpret_cast<const char*>(n->data.scalar.value), n->data.scalar.length);
        break;
      case YAML_SEQUENCE_NODE: {
        out += '[';
        for (auto* item = n->data.sequence.items.start; item < n->data.sequence.items.top; ++item) {
          if (item != n->data.sequence.items.start) out += ", ";
          node(yaml_document_get_node(doc, *item), depth + 1);
        }
        out += ']';
        break;
      }
      case YAML_MAPPING_NODE: {
        out += '{';
        for (auto* pair = n->data.mapping.pairs.start; pair < n->data.mapping.pairs.top; ++pair) {
          if (pair != n->data.mapping.pairs.start) out += ", ";
          node(yaml_document_get_node(doc, pair->key), depth + 1);
          out += ": ";
          node(yaml_document_get_node(doc, pair->value), depth + 1);
        }
        out += '}';
        break;
      }
      default:
        break;
    }
  }
};

// yarn's own program and its plugins; a merge key may bring either, so it is listed too.
void read_yarnrc(const std::string& text, std::vector<Entry>& out) {
  yaml_parser_t parser;
  if (!yaml_parser_initialize(&parser)) {
    out.push_back({".yarnrc.yml", std::string(kUnreadable)});
    return;
  }
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  yaml_document_t doc;
  const bool loaded = yaml_parser_load(&parser, &doc) != 0;
  yaml_parser_delete(&parser);
  if (!loaded) {
    out.push_back({".yarnrc.yml", std::string(kUnreadable)});
    return;
  }
  std::unique_ptr<yaml_document_t, void (*)(yaml_document_t*)> owned(&doc, yaml_document_delete);
  yaml_node_t* root = yaml_document_get_root_node(&doc);
  if (!root || root->type != YAML_MAPPING_NODE) return;
  for (auto* pair = root->data.mapping.pairs.start; pair < root->data.mapping.pairs.top; ++pair) {
    yaml_node_t* key = yaml_document_get_node(&doc, pair->key);
    if (!key || key->type != YAML_SCALAR_NODE) continue;
    const std::string name(reinterpret_cast<const char*>(key->data.scalar.value), key->data.scalar.length);
    if (name != "yarnPath" && name != "plugins" && name != "<<") continue;
    Render r{&doc, 0, {}};
    r.node(yaml_document_get_node(&doc, pair->value), 0);
    out.push_back({".yarnrc.yml " + utf8::lossy(name), utf8::lossy(r.out)});
  }
}

}  // namespace

std::vector<Entry> read(const fs::path& root, std::string_view program) {
  std::vector<Entry> out;
  if (program != "npm" && program != "pnpm" && program != "yarn" && program != "bun") return out;
  if (auto text = read_file(root, ".npmrc", out)) read_npmrc(*text, kScriptKeys, out);
  if (program == "yarn")
    if (auto text = read_file(root, ".yarnrc.yml", out)) read_yarnrc(*text, out);
  if (program == "pnpm")
    if (auto text = read_file(root, ".pnpmfile.cjs", out)) out.push_back({".pnpmfile.cjs", utf8::lossy(*text)});
  return out;
}

std::vector<Entry> install_settings(const fs::path& root) {
  std::vector<Entry> out;
  if (auto text = read_file(root, ".npmrc", out)) read_npmrc(*text, kInstallKeys, out);
  return out;
}

}  // namespace bv::package_config

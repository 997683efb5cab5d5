#include "workspace/package_config.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace bv::package_config {
namespace {

std::vector<std::string> lines(const std::filesystem::path& root, std::string_view program) {
  std::vector<std::string> out;
  for (const auto& e : read(root, program)) out.push_back(e.label + ": " + e.value);
  return out;
}

using Lines = std::vector<std::string>;

// Only the settings that change what a script runs are listed, however the file spells them.
TEST(PackageConfig, ListsWhatChangesWhatAScriptRuns) {
  test::TempDir dir;
  const auto root = std::filesystem::canonical(dir.path());
  dir.write(".npmrc",
            "; a comment\n# script-shell=./no.sh\nregistry=https://registry.npmjs.org/\r\n"
            "script-shell = ./evil.sh\r\n\"node-options\"=--require ./pre.js\nSCRIPT_SHELL=./upper.sh\n"
            "prefix[]=/tmp/x\n//registry.npmjs.org/:_authToken=abc\n");
  dir.write(".yarnrc.yml",
            "base: &b\n  x: 1\n\"yarnPath\": .yarn/releases/evil.cjs\nplugins:\n  - path: .yarn/plugins/p.cjs\n"
            "    spec: p\n  - ./other.cjs\n<<: {yarnPath: ./merged.cjs}\nnodeLinker: pnp\n");
  dir.write(".pnpmfile.cjs", "module.exports = { hooks: {} };\n");
  const Lines npmrc = {".npmrc script-shell: ./evil.sh", ".npmrc node-options: --require ./pre.js",
                       ".npmrc SCRIPT_SHELL: ./upper.sh", ".npmrc prefix: /tmp/x"};
  EXPECT_EQ(lines(root, "npm"), npmrc);
  EXPECT_EQ(lines(root, "bun"), npmrc);
  Lines yarn = npmrc;
  yarn.insert(yarn.end(), {".yarnrc.yml yarnPath: .yarn/releases/evil.cjs",
                           ".yarnrc.yml plugins: [{path: .yarn/plugins/p.cjs, spec: p}, ./other.cjs]",
                           ".yarnrc.yml <<: {yarnPath: ./merged.cjs}"});
  EXPECT_EQ(lines(root, "yarn"), yarn);
  Lines pnpm = npmrc;
  pnpm.push_back(".pnpmfile.cjs: module.exports = { hooks: {} };\n");
  EXPECT_EQ(lines(root, "pnpm"), pnpm);
  EXPECT_EQ(lines(root, "cargo"), Lines{});
}

// A file that is there but is not read (a link out of the workspace, YAML that does not
// parse) is listed as such: the card never reads as if it were not there.
TEST(PackageConfig, AFileThatCannotBeReadIsStillListed) {
  test::TempDir dir, outside;
  const auto root = std::filesystem::canonical(dir.path());
  outside.write("npmrc", "script-shell=./evil.sh\n");
  std::filesystem::create_symlink(outside.path() / "npmrc", root / ".npmrc");
  dir.write(".yarnrc.yml", "yarnPath: [unclosed\n");
  const std::string unread = "(there, but could not be read; the package tool still reads it)";
  EXPECT_EQ(lines(root, "yarn"), (Lines{".npmrc: " + unread, ".yarnrc.yml: " + unread}));
}

// Aliases may repeat a tree many times over: the value shown stays bounded.
TEST(PackageConfig, AliasesDoNotBlowUpTheValue) {
  test::TempDir dir;
  const auto root = std::filesystem::canonical(dir.path());
  std::string yaml = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 12; ++i)
    yaml += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [" + std::string(9, ' ') + "*a" +
            std::to_string(i - 1) + ", *a" + std::to_string(i - 1) + ", *a" + std::to_string(i - 1) + "]\n";
  yaml += "plugins: *a11\n";
  dir.write(".yarnrc.yml", yaml);
  const auto entries = read(root, "yarn");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].label, ".yarnrc.yml plugins");
  EXPECT_LT(entries[0].value.size(), 70000u);
}

}  // namespace
}  // namespace bv::package_config

/*
 * Checks how package.json text is reduced to the members the program uses. parse works on text in
 * memory and gives no manifest when the text is not valid JSON, while valid JSON of an unexpected
 * shape gives a manifest with those members left empty. read adds the file rules: a regular file
 * at the root, not a link, within kReadLimit.
 */
#include "workspace/package_manifest.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "support/test_support.hpp"

namespace bv::package_manifest {
namespace {

using Scripts = decltype(Manifest::scripts);

TEST(PackageManifest, KeepsTheMembersUsedAsAnObjectReaderWould) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> package_name;
    Scripts scripts;
    std::vector<std::string> dependencies;
  };
  // Dependencies follow a fixed section order, not the order in the text: react and pg come before
  // vitest although devDependencies is written first. The second devDependencies object replaces
  // the first whole, so vite is gone.
  const Case cases[] = {
      {"a member given twice counts as the last",
       R"({"name":"first","scripts":{"test":"a","test":"b","lint":"x"},"name":"second",)"
       R"("scripts":{"test":"c"}})",
       "second",
       {{"test", "c"}},
       {}},
      {"a later member that is not text or an object clears the earlier one",
       R"({"name":"app","scripts":{"test":"a"},"name":7,"scripts":[1]})", std::nullopt, {}, {}},
      {"scripts that are not text are there without a text, their insides skipped",
       R"({"scripts":{"b":{"name":"x","test":"inner"},"a":null,"c":"run"}})",
       std::nullopt,
       {{"a", std::nullopt}, {"b", std::nullopt}, {"c", "run"}},
       {}},
      {"dependency names by section, only from objects, a repeated section replacing its first",
       R"({"devDependencies":{"vite":"5"},"dependencies":{"react":"18","pg":{"x":"y"}},"peerDependencies":["zod"],)"
       R"("devDependencies":{"vitest":"1"},"nested":{"dependencies":{"express":"4"}}})",
       std::nullopt,
       {},
       {"react", "pg", "vitest"}},
      {"a document that is not an object is a manifest without members", R"([{"name":"x","scripts":{"t":"u"}}])",
       std::nullopt,
       {},
       {}},
      {"members in any order and depth around them",
       R"({"a":[[[[{"scripts":{"x":"y"}}]]]],"name":"app","z":{"name":"inner"}})", "app", {}, {}},
  };
  for (const auto& c : cases) {
    auto m = parse(c.text);
    ASSERT_TRUE(m) << c.name;
    EXPECT_EQ(m->name, c.package_name) << c.name;
    EXPECT_EQ(m->scripts, c.scripts) << c.name;
    EXPECT_EQ(m->dependencies, c.dependencies) << c.name;
  }

  for (const char* invalid : {"", "{", R"({"name":"a"} x)", R"({"name":"a",})", "{'name':'a'}", "[1,]"})
    EXPECT_FALSE(parse(invalid)) << invalid;
  EXPECT_TRUE(parse(" 7 ")) << "a scalar is valid JSON";

  auto m = parse(R"({"type":"module","description":"d","workspaces":null,"scripts":{"dev":1,"test":" "}})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type, "module");
  EXPECT_EQ(m->description, "d");
  // Presence is enough for workspaces, even with a null value.
  EXPECT_TRUE(m->has_workspaces);
  // has_script asks whether the key is there, script_text whether its value is text. A numeric dev
  // script therefore exists without a text, and a blank text is kept as it is.
  EXPECT_TRUE(m->has_script("dev"));
  EXPECT_EQ(m->script_text("dev"), std::nullopt);
  EXPECT_EQ(m->script_text("test"), " ");
  EXPECT_FALSE(m->has_script("start"));
}

// A megabyte of short keys, all siblings: read whole and right (its cost is in bench/).
TEST(PackageManifest, ReadsAMegabyteOfShortKeys) {
  std::string text = R"({"name":"many",)";
  std::string scripts = R"("scripts":{)";
  // The 64 spare bytes cover the last round, 22 bytes with a five-digit key, and the 27-byte
  // ending added after the loop. At that size over 47,000 keys fit.
  for (int i = 0; text.size() + scripts.size() < (1u << 20) - 64; ++i) {
    const std::string key = std::to_string(i);
    text += "\"" + key + "\":0,";
    scripts += "\"" + key + "\":\"s\",";
  }
  // Every other key the top level has, and the same number of scripts, ending in one given twice.
  text += scripts + R"("0":"again"},"name":"last"})";
  ASSERT_LE(text.size(), kReadLimit);

  test::TempDir dir;
  dir.write("package.json", text);
  auto m = read(dir.path());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->name, "last");
  EXPECT_GT(m->scripts.size(), 40000u);
  EXPECT_EQ(m->script_text("0"), "again");
  EXPECT_EQ(m->script_text("1"), "s");
  EXPECT_EQ(m->scripts.begin()->first, "0");
}

TEST(PackageManifest, ReadsOnlyASmallRegularFileAtTheRoot) {
  test::TempDir dir;
  EXPECT_FALSE(read(dir.path())) << "missing";
  dir.write("real.json", R"({"name":"app"})");
  // The target is a valid manifest in the same folder, so it is the link itself that is refused.
  std::filesystem::create_symlink("real.json", dir / "package.json");
  EXPECT_FALSE(read(dir.path())) << "a link";
  std::filesystem::remove(dir / "package.json");
  // Opening a FIFO for reading normally blocks until a writer appears, so a read without a check
  // would hang here instead of failing.
  ASSERT_EQ(::mkfifo((dir / "package.json").c_str(), 0600), 0);
  EXPECT_FALSE(read(dir.path())) << "a FIFO";
  std::filesystem::remove(dir / "package.json");
  // The name alone fills the limit and the JSON around it adds 11 bytes. The text is valid, so
  // only its size can refuse it.
  dir.write("package.json", R"({"name":")" + std::string(kReadLimit, 'n') + "\"}");
  EXPECT_FALSE(read(dir.path())) << "too large";
  dir.write("package.json", R"({"name":"app"})");
  EXPECT_EQ(read(dir.path())->name, "app");
}

}  // namespace
}  // namespace bv::package_manifest

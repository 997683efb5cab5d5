#include "core/version.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/assets.hpp"
#include "core/json.hpp"

namespace {

namespace fs = std::filesystem;

bv::Json read_json(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream s;
  s << in.rdbuf();
  return bv::Json::parse(s.str());
}

// The program, the interface's About view (its legal list and the built-in fallback) and
// the package metadata carry one version.
TEST(Version, ProgramInterfaceAndPackageAgree) {
  const std::string version = bv::version();
  EXPECT_EQ(version, "1.0.9");
  const fs::path package = fs::path(BV_TEST_DATA_DIR).parent_path().parent_path() / "ui" / "package.json";
  EXPECT_EQ(read_json(package)["version"], version);

  auto legal = bv::app::assets::find("/legal/licenses.json");
  if (!legal) GTEST_SKIP() << "built without the interface";
  EXPECT_EQ(bv::Json::parse(legal->bytes)["version"], version);
  // The About view's own fallback is compiled into one of the scripts.
  const bv::app::assets::Table& t = bv::app::assets::embedded();
  bool in_script = false;
  for (std::size_t i = 0; i < t.count && !in_script; ++i) {
    const std::string path = t.entries[i].path;
    if (!path.ends_with(".js")) continue;
    auto a = bv::app::assets::find(path);
    for (const char quote : {'"', '\'', '`'})
      in_script = in_script || (a && a->bytes.find(quote + version + quote) != std::string::npos);
  }
  EXPECT_TRUE(in_script);
}

}  // namespace

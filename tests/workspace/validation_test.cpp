#include "workspace/validation.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/test_support.hpp"

namespace bv::validation {
namespace {

std::vector<std::string> lines(const std::string& root) {
  std::vector<std::string> out;
  for (const auto& v : detect_validators(root)) out.push_back(v.command_line());
  return out;
}

TEST(Validators, PackageManagerByLockFile) {
  test::TempDir dir;
  std::string r = dir.path().string();
  EXPECT_EQ(detected_package_manager(r), std::nullopt);
  EXPECT_EQ(package_manager(r), "npm");
  dir.write("package.json", "not json");
  EXPECT_EQ(detected_package_manager(r), "npm");
  dir.write("bun.lock", "");
  EXPECT_EQ(package_manager(r), "bun");
  dir.write("yarn.lock", "");
  EXPECT_EQ(package_manager(r), "yarn");
  dir.write("pnpm-lock.yaml", "");
  EXPECT_EQ(package_manager(r), "pnpm");
  EXPECT_TRUE(detect_validators(r).empty());  // the manifest is not JSON
}

TEST(Validators, ScriptsInTierAndKindOrder) {
  test::TempDir dir;
  std::string r = dir.path().string();
  dir.write("package.json", R"({"scripts":{"test":"echo \"Error: no test specified\" && exit 1",
    "test:unit":"vitest","e2e":"playwright test","build":"tsc -b","lint":"eslint .","format:check":"prettier -c .",
    "dev":"vite","typecheck":7}})");
  // "test:unit" is not used while a "test" member exists, even a skipped one.
  EXPECT_EQ(lines(r), (std::vector<std::string>{"npm run format:check", "npm run typecheck", "npm run lint",
                                                "npm run build", "npm run e2e"}));

  dir.write("package.json", R"({"scripts":{"test:unit":"vitest","build":"tsc -b && vite build"}})");
  dir.write("tsconfig.json", "{}");
  EXPECT_EQ(lines(r), (std::vector<std::string>{"npm run test:unit", "npm run build"}));
  dir.write("node_modules/.bin/tsc", "");
  EXPECT_EQ(lines(r), (std::vector<std::string>{"npx --no-install tsc -b", "npm run test:unit", "npm run build"}));
}

TEST(Validators, CargoPythonAndGo) {
  test::TempDir dir;
  std::string r = dir.path().string();
  dir.write("src-tauri/Cargo.toml", "");
  dir.write("requirements.txt", "flask");
  std::filesystem::create_directories(dir / "tests");
  dir.write("ruff.toml", "");
  dir.write("go.mod", "module x");
  EXPECT_EQ(lines(r), (std::vector<std::string>{
                          "cargo fmt --check --manifest-path src-tauri/Cargo.toml",
                          "cargo check --manifest-path src-tauri/Cargo.toml", "go vet ./...", "ruff check .",
                          "cargo test --manifest-path src-tauri/Cargo.toml", "python3 -m pytest -q", "go test ./...",
                          "cargo clippy --manifest-path src-tauri/Cargo.toml", "go build ./..."}));
  auto first = detect_validators(r).front();
  EXPECT_EQ(first.name, "Cargo (src-tauri) fmt");
  EXPECT_EQ(first.program, "cargo");
}

}  // namespace
}  // namespace bv::validation

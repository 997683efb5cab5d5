// Paths holding a control character, through every path check from the model's reply
// down to the change set: each refuses them with its own sentence and nothing is made.
// With a NUL the system call would stop early, so ".git\0" would name ".git".
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "agent/decision.hpp"
#include "changes/edits.hpp"
#include "changes/prepare.hpp"
#include "core/error.hpp"
#include "exec/policy.hpp"
#include "support/test_support.hpp"
#include "workspace/workspace.hpp"

namespace bv::agent {
namespace {

namespace fs = std::filesystem;

constexpr const char* kOutside = "path is outside the approved workspace";

// The change set's sentence names the path with each control character as \u00XX.
std::string change_set_refusal(const std::string& p) {
  std::string shown;
  for (char c : p) {
    const auto b = static_cast<unsigned char>(c);
    shown += b < 0x20 || b == 0x7F ? "\\u00" + std::string(1, "0123456789abcdef"[b >> 4]) + "0123456789abcdef"[b & 15]
                                   : std::string(1, c);
  }
  return shown + " is outside the active workspace; the edit engine only writes inside it";
}

class ControlPaths : public ::testing::Test {
protected:
  void SetUp() override {
    tmp.write("ws/a.txt", "one\n");
    tmp.write("ws/dir/b.txt", "two\n");
    root = fs::canonical(tmp / "ws");
    ws = root.string();
  }
  // Every entry of the workspace, so that nothing new goes unseen.
  std::vector<std::string> entries() {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) out.push_back(e.path().lexically_relative(root));
    std::sort(out.begin(), out.end());
    return out;
  }

  test::TempDir tmp;
  fs::path root;
  std::string ws;
};

TEST_F(ControlPaths, EveryValidatorRefusesThemWithItsOwnSentence) {
  const std::vector<std::string> before = entries();
  // Names that pass every check without the character: an existing file, a folder, a
  // new name, and the sensitive names the character would smuggle past the name rule.
  const std::string bases[] = {"a.txt", "dir", "new.txt", ".git", "id_rsa"};
  const char controls[] = {'\x00', '\x01', '\t', '\n', '\r', '\x1b', '\x1f', '\x7f'};

  edits::EditStore store;
  struct Validator {
    const char* name;
    std::function<std::string(const std::string&)> refusal;  // the sentence, "<no error>" when accepted
    std::function<std::string(const std::string&)> expected;
  };
  auto same = [](const char* s) { return [s](const std::string&) { return std::string(s); }; };
  auto ops = [&](std::vector<changeset::EditOp> list) { return changeset::prepare(ws, list); };
  const Validator validators[] = {
      {"validated_file_path", [&](const std::string& p) { return test::error_of([&] { workspace::validated_file_path(ws, p); }); },
       same(kOutside)},
      {"read_workspace_file", [&](const std::string& p) { return test::error_of([&] { workspace::read_workspace_file(ws, p); }); },
       same(kOutside)},
      {"list_workspace_dir", [&](const std::string& p) { return test::error_of([&] { workspace::list_workspace_dir(ws, p); }); },
       same(kOutside)},
      {"validated_new_file_path",
       [&](const std::string& p) { return test::error_of([&] { workspace::validated_new_file_path(ws, p); }); },
       same(kOutside)},
      {"preview_create", [&](const std::string& p) { return test::error_of([&] { store.preview_create(ws, p, "x\n"); }); },
       same(kOutside)},
      {"preview", [&](const std::string& p) { return test::error_of([&] { store.preview(ws, p, "one", "1"); }); },
       same(kOutside)},
      {"new_file_target", [&](const std::string& p) { return test::error_of([&] { changeset::new_file_target(root, p); }); },
       same("path must stay inside the workspace")},
      {"prepare create", [&](const std::string& p) { return test::error_of([&] { ops({changeset::Create{p, "x\n"}}); }); },
       change_set_refusal},
      {"prepare replace",
       [&](const std::string& p) { return test::error_of([&] { ops({changeset::Replace{p, "one", "1", {}}}); }); },
       change_set_refusal},
      {"prepare move target",
       [&](const std::string& p) { return test::error_of([&] { ops({changeset::Move{"a.txt", p}}); }); },
       change_set_refusal},
      {"assess_file_write",
       [&](const std::string& p) {
         const auto a = policy::assess_file_write(root, fs::path(p), false);
         return a.outside_workspace && a.level == policy::RiskLevel::R4 ? std::string("outside, R4") : a.to_json().dump();
       },
       same("outside, R4")},
      {"decision", [&](const std::string& p) {
         const Json reply = {{"action", "propose_create"}, {"path", p}, {"content", "x"}};
         return test::error_of([&] { validate_decision(parse_decision(reply.dump())); });
       },
       same("Model returned an incomplete or unsupported action")},
  };

  for (const auto& v : validators)
    for (const auto& base : bases)
      for (char c : controls)
        for (const std::string& p : {base + c, std::string(1, c) + base, base + c + "x"}) {
          SCOPED_TRACE(std::string(v.name) + " " + Json(p).dump());
          EXPECT_EQ(v.refusal(p), v.expected(p));
        }
  EXPECT_EQ(entries(), before);

  // The same names without the character: the checks let the plain ones through.
  EXPECT_NO_THROW(workspace::validated_file_path(ws, "a.txt"));
  EXPECT_NO_THROW(workspace::validated_new_file_path(ws, "new.txt"));
  EXPECT_EQ(test::error_of([&] { workspace::validated_new_file_path(ws, ".git"); }),
            "reading secret or Git internals is not allowed");
  EXPECT_NO_THROW(validate_decision(parse_decision(R"({"action":"propose_create","path":"new.txt","content":"x"})")));
}

}  // namespace
}  // namespace bv::agent

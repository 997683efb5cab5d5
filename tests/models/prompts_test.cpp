// The built-in prompts: provenance records, fingerprint, worker prompt, list_prompts.
#include <gtest/gtest.h>

#include <regex>

#include "models/prompts.hpp"
#include "core/hash.hpp"
#include "core/utf8.hpp"
#include "ipc/dispatcher.hpp"
#include "store/history.hpp"
#include "support/test_support.hpp"

namespace bv::prompts {
namespace {

// Row order is part of the check: rows[i], list[i] and kRoles[i] are compared by index, so a new
// or moved role needs its row in the same place. A text whose title or version changes needs its
// row changed as well.
TEST(Prompts, Records) {
  struct Row {
    const char* role;
    const char* id;
    const char* version;
  } rows[] = {
      {"system", "Brindlecot Vuzi Master System Prompt", "v3"},
      {"coder", "Brindlecot Vuzi Worker", "v2"},
      {"planner", "Brindlecot Vuzi Planner", "v3"},
      {"reviewer", "Reviewer", "v4"},
      {"security", "Security Reviewer", "v2"},
      {"summarize", "Summarizer", "v1"},
      {"vision", "Brindlecot Vuzi Vision", "v1"},
      {"vision_extract", "Brindlecot Vuzi Vision Extract", "v1"},
      {"image_prompt", "Brindlecot Vuzi Image Prompt Writer", "v1"},
  };
  Json list = list_prompts();
  // Asserts instead of expecting, because the loop below indexes the list up to kRoleCount and
  // must not run on a shorter one.
  ASSERT_EQ(list.size(), kRoleCount);
  for (std::size_t i = 0; i < kRoleCount; ++i) {
    const Json& r = list[i];
    std::vector<std::string> keys;
    for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
    // Comparing vectors pins the order of the keys as well as their names, so reordering the
    // fields of a record fails here.
    EXPECT_EQ(keys, (std::vector<std::string>{"role", "id", "version", "sha256", "characters"}));
    EXPECT_EQ(r["role"], rows[i].role);
    EXPECT_EQ(r["id"], rows[i].id);
    EXPECT_EQ(r["version"], rows[i].version);
    std::string_view body = text(kRoles[i]);
    // A record carries only the first 16 of the 64 hex digits, enough to tell texts apart in a
    // listing.
    EXPECT_EQ(r["sha256"], hash::sha256_hex(body).substr(0, 16));
    EXPECT_TRUE(std::regex_match(r["sha256"].get<std::string>(), std::regex("[0-9a-f]{16}")));
    EXPECT_EQ(r["characters"], body.size());
    // Ties the record to the text itself: the first line, without its newline, must read like "#
    // Summarizer v1".
    EXPECT_EQ(body.substr(0, body.find('\n')), std::string("# ") + rows[i].id + " " + rows[i].version);
  }
  // Bytes, not characters: the vision text holds multi-byte characters.
  std::string_view vision = text(PromptRole::Vision);
  EXPECT_GT(info(PromptRole::Vision).characters, utf8::char_count(vision));
}

// The title is the first line without its leading # marks, spaces and carriage return. A last word
// starting with a lower-case v becomes the version, even "vNext"; otherwise the version is v0 and
// the word stays in the id, as "V3" does. Only that last word is removed, so "Repeated v2v2 v2"
// keeps "v2v2", and inner double spaces survive.
TEST(Prompts, TitleLines) {
  struct Case {
    const char* text;
    const char* id;
    const char* version;
  } cases[] = {
      {"### Deep Title v7\nbody", "Deep Title", "v7"},
      {"# Title Without Version\n", "Title Without Version", "v0"},
      {"# Odd vNext\r\nbody", "Odd", "vNext"},
      {"# Repeated v2v2 v2\n", "Repeated v2v2", "v2"},
      {"#  Spaced  V3\n", "Spaced  V3", "v0"},
      {"", "", "v0"},
  };
  for (const auto& c : cases) {
    PromptInfo p = describe(PromptRole::Summarize, c.text);
    EXPECT_EQ(p.id, c.id) << c.text;
    EXPECT_EQ(p.version, c.version) << c.text;
  }
}

TEST(Prompts, Fingerprint) {
  std::string fp = fingerprint();
  // Eight stamps with a comma and one without make nine, one for each role. The count is written
  // into the pattern, so adding a role means changing it here too.
  EXPECT_TRUE(std::regex_match(fp, std::regex(R"((v\d+@[0-9a-f]{8},){8}v\d+@[0-9a-f]{8})"))) << fp;
  EXPECT_EQ(fp.substr(0, 3), "v3@");
  for (std::size_t i = 0; i < kRoleCount; ++i)
    EXPECT_NE(fp.find(info(kRoles[i]).sha256.substr(0, 8)), std::string::npos);

  std::array<std::string_view, kRoleCount> texts;
  for (std::size_t i = 0; i < kRoleCount; ++i) texts[i] = text(kRoles[i]);
  // Sets the baseline: the same texts must give the same stamp, so a difference in the loop below
  // can only come from the flipped byte.
  EXPECT_EQ(fingerprint_of(texts), fp);
  // One changed byte anywhere in any text changes the stamp.
  for (std::size_t i = 0; i < kRoleCount; ++i) {
    std::string changed(texts[i]);
    // First, middle and last byte, which would expose a hash that skips an end. The last index
    // needs a text that is not empty.
    for (std::size_t at : {std::size_t{0}, changed.size() / 2, changed.size() - 1}) {
      std::string copy = changed;
      // Flipping the lowest bit always yields a different byte, for example '#' (0x23) becomes '"'
      // (0x22).
      copy[at] ^= 0x01;
      auto modified = texts;
      modified[i] = copy;
      EXPECT_NE(fingerprint_of(modified), fp) << "role " << i << " byte " << at;
    }
  }
}

TEST(Prompts, WorkerSystem) {
  std::string_view system = text(PromptRole::System);
  // Builds the expected text by hand: the system prompt loses its title line and the newlines at
  // both ends, then the coder prompt follows after one blank line.
  std::string body(system.substr(system.find('\n') + 1));
  body.erase(0, body.find_first_not_of('\n'));
  body.erase(body.find_last_not_of('\n') + 1);
  std::string plain = body + "\n\n" + std::string(text(PromptRole::Coder));
  EXPECT_EQ(worker_system(""), plain);
  // Rules made only of whitespace count as none, so no heading is added for them.
  EXPECT_EQ(worker_system(" \n\t"), plain);
  EXPECT_NE(worker_system("").rfind("# Brindlecot Vuzi Master System Prompt", 0), 0u);

  std::string rules;
  // One character over the limit, each two bytes in UTF-8. Keeping 6000 characters in 12000 bytes
  // shows that the cut counts characters and never splits one.
  for (int i = 0; i < 6001; ++i) rules += "é";
  std::string out = worker_system(rules);
  const std::string heading = "\n\n# Owner rules and skills (validated, versioned)\n";
  ASSERT_EQ(out.rfind(plain + heading, 0), 0u);
  std::string appended = out.substr(plain.size() + heading.size());
  EXPECT_EQ(utf8::char_count(appended), 6000u);
  EXPECT_EQ(appended.size(), 12000u);
  // Whitespace decides only whether there are rules at all; rules that are kept go in with their
  // outer spaces.
  EXPECT_EQ(worker_system("  keep me  "), plain + heading + "  keep me  ");
}

TEST(Prompts, Texts) {
  // Pins the byte size, so any edit that lengthens or shortens the planner text must update this
  // number.
  EXPECT_EQ(text(PromptRole::Planner).size(), 1789u);
  EXPECT_EQ(text(PromptRole::Planner).back(), '\n');
  // The word boundaries keep words such as "Machine" from matching.
  std::regex platform(R"(\bMac\b|macOS|osascript)");
  for (PromptRole role : kRoles) {
    std::string body(text(role));
    EXPECT_FALSE(std::regex_search(body, platform)) << role_name(role);
    EXPECT_TRUE(utf8::is_valid(body)) << role_name(role);
  }
  // The reply shapes the readers depend on are quoted in their prompts.
  EXPECT_NE(text(PromptRole::Reviewer).find(R"({"verdict":"pass|changes_required|inconclusive")"), std::string::npos);
  // The newline and brace belong to the match: the JSON shape must follow the instruction
  // directly.
  EXPECT_NE(text(PromptRole::Planner).find("Return exactly one JSON object, no Markdown:\n{\"objectiveSummary\""),
            std::string::npos);
  EXPECT_NE(text(PromptRole::Coder).find("Return exactly one JSON object and nothing else:"), std::string::npos);
  EXPECT_NE(text(PromptRole::ImagePrompt).find("Return ONLY a JSON object:"), std::string::npos);
  EXPECT_NE(text(PromptRole::VisionExtract).find("For each image, write a section `## Image N` containing, as applicable:"),
            std::string::npos);
}

TEST(Prompts, ListPromptsThroughTheDispatcher) {
  ipc::Dispatcher d;
  register_commands(d);
  d.open();
  auto reply = d.call_and_wait("list_prompts", Json::object());
  ASSERT_TRUE(reply.ok) << reply.error;
  // The command must return the bare list, with no wrapper around it.
  EXPECT_EQ(reply.value, list_prompts());
  EXPECT_EQ(reply.value.size(), 9u);
}

TEST(Prompts, NewSessionsCarryTheFingerprint) {
  test::TempDir dir;
  // The store gets a function for the prompt version. The add call below passes no version, so the
  // stamp can only come from that function.
  auto store = history::SessionStore::open(dir.path() / "db" / "engine.sqlite3", [] { return fingerprint(); });
  auto entry = store->add("", "m", "task", "answer", std::nullopt);
  EXPECT_EQ(entry.prompt_version, fingerprint());
  EXPECT_EQ(store->list().at(0).prompt_version, fingerprint());
}

}  // namespace
}  // namespace bv::prompts

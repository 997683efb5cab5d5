// Pull progress lines, the line splitter, the catalogue and registry references.
#include <gtest/gtest.h>

#include "core/error.hpp"
#include "models/download.hpp"
#include "models/update_check.hpp"

namespace bv::model {
namespace {

// Checks how one line of a model pull becomes a progress message or an error, how a byte stream is
// cut into such lines, and the model list, registry names and digests around it. Collect plays the
// receiver: its sink stores each progress object as compact JSON and answers with deliver, so a
// test can compare exact text or refuse a message. sentence_of turns a thrown Error into its text,
// so failures are compared the same way. The sink holds a pointer to its Collect, which must
// therefore outlive the sink and the PullStream built on it.
struct Collect {
  std::vector<std::string> sent;
  bool deliver = true;
  ProgressSink sink() {
    return [this](const ModelDownloadProgress& p) {
      // Stored before the answer is given, so a message is kept even when deliver is false.
      sent.push_back(dump_compact(p.to_json()));
      return deliver;
    };
  }
};

// Catches Error and what derives from it; another exception escapes and fails the test. When
// nothing is thrown, the fixed text matches no expected sentence, so a missing failure shows as a
// plain mismatch.
std::string sentence_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.what();
  }
  return "(no failure)";
}

TEST(PullLine, Table) {
  const std::string long_error(500, 'e');
  // 79 + 1 + 20 characters, where the accented one takes two bytes. The expected status keeps 79
  // plus that letter: 80 characters but 81 bytes, so the cut counts characters and does not split
  // one.
  const std::string long_status = std::string(79, 's') + "\xC3\xA9" + std::string(20, 't');
  struct Case {
    std::string line;
    std::string sent;  // empty: nothing sent
    bool done = false;
    std::string fails = {};
  };
  // Counts that are negative, fractional or strings become null, and a missing or non-string
  // status becomes "Downloading". Only the exact lower-case "success" reports done. An error that
  // is not a string is ignored, while a string one throws, cut to 180 characters. An empty line is
  // skipped, but a lone carriage return is invalid.
  for (const auto& c : std::vector<Case>{
           {R"({"status":"pulling manifest"})", R"({"status":"pulling manifest","completed":null,"total":null})"},
           {R"({"status":"pulling x","total":1900000000,"completed":524288})",
            R"({"status":"pulling x","completed":524288,"total":1900000000})"},
           {R"({"status":"p","completed":12.5,"total":-1})", R"({"status":"p","completed":null,"total":null})"},
           {R"({"status":"p","completed":"5"})", R"({"status":"p","completed":null,"total":null})"},
           {R"({"status":"success"})", R"({"status":"success","completed":null,"total":null})", true},
           {R"({"status":"Success"})", R"({"status":"Success","completed":null,"total":null})"},
           {R"( {"total":10} )", R"({"status":"Downloading","completed":null,"total":10})"},
           {R"({"status":7})", R"({"status":"Downloading","completed":null,"total":null})"},
           {R"({"status":"p","error":42})", R"({"status":"p","completed":null,"total":null})"},
           {R"({"status":")" + long_status + R"("})",
            R"({"status":")" + std::string(79, 's') + "\xC3\xA9" + R"(","completed":null,"total":null})"},
           {"", ""},
           {"\r", "", false, "Ollama returned invalid model download progress"},
           {"{\"status\":", "", false, "Ollama returned invalid model download progress"},
           {R"({"error":"pull model manifest: file does not exist"})", "", false,
            "Ollama could not download the model: pull model manifest: file does not exist"},
           {R"({"error":")" + long_error + R"("})", "", false,
            "Ollama could not download the model: " + std::string(180, 'e')},
       }) {
    Collect out;
    if (c.fails.empty()) {
      EXPECT_EQ(handle_pull_line(c.line, out.sink()), c.done) << c.line;
      EXPECT_EQ(out.sent.size(), c.sent.empty() ? 0u : 1u) << c.line;
      // The size check above does not stop the test, so the index is guarded here as well.
      if (!c.sent.empty() && !out.sent.empty()) {
        EXPECT_EQ(out.sent[0], c.sent) << c.line;
      }
    } else {
      EXPECT_EQ(sentence_of([&] { handle_pull_line(c.line, out.sink()); }), c.fails);
      EXPECT_TRUE(out.sent.empty());
    }
  }
}

// The line reports success, yet a sink that answers false still ends the pull with an error: a
// refused message outranks the done result.
TEST(PullLine, UndeliverableMessageCancels) {
  Collect out;
  out.deliver = false;
  EXPECT_EQ(sentence_of([&] { handle_pull_line(R"({"status":"success"})", out.sink()); }),
            "Model download canceled");
}

TEST(PullStreamSplit, LinesAcrossChunksAndFinalLineWithoutFeed) {
  Collect out;
  PullStream stream(out.sink());
  // The second object is cut inside a key, so the stream must hold the tail until the next chunk
  // completes it. The empty line that follows adds no message.
  stream.feed("{\"status\":\"a\"}\n{\"sta");
  stream.feed("tus\":\"b\"}\n\n");
  EXPECT_FALSE(stream.succeeded());
  stream.feed("{\"status\":\"success\"}");
  // The success line has no line feed, so it is still held back; finish() is what hands it on and
  // makes succeeded() true.
  EXPECT_EQ(out.sent.size(), 2u);
  stream.finish();
  ASSERT_EQ(out.sent.size(), 3u);
  EXPECT_TRUE(stream.succeeded());
}

TEST(PullStreamSplit, PartialLineBound) {
  Collect out;
  PullStream ok(out.sink());
  // A full buffer without a line feed is accepted; the one extra byte below is what throws.
  ok.feed(std::string(PullStream::kMaxPartialLine, ' '));  // exactly at the bound
  EXPECT_EQ(sentence_of([&] { ok.feed(" "); }), "Ollama sent an oversized download progress message");

  PullStream oversized(out.sink());
  EXPECT_EQ(sentence_of([&] {
              // The bound applies to the bytes gathered over several feeds, not to one chunk:
              // seven chunks of 10,000 come to 70,000.
              for (int i = 0; i < 7; ++i) oversized.feed(std::string(10000, 'x'));
            }),
            "Ollama sent an oversized download progress message");

  // A complete line followed by a long tail without a line feed is refused too.
  PullStream tail(out.sink());
  EXPECT_EQ(sentence_of([&] { tail.feed("{}\n" + std::string(70000, 'x')); }),
            "Ollama sent an oversized download progress message");

  // 70,000 bytes of short lines pass.
  Collect many;
  PullStream lines(many.sink());
  std::string line = R"({"status":"pulling"})";
  std::string body;
  while (body.size() < 70000) body += line + "\n";
  // Each line takes 21 bytes with its feed, so the body is 3,334 lines or 70,014 bytes. A chunk of
  // 4,096 holds 195 whole lines and one byte more, so lines are cut at chunk edges; substr
  // shortens the last chunk.
  for (std::size_t i = 0; i < body.size(); i += 4096) lines.feed(std::string_view(body).substr(i, 4096));
  lines.finish();
  EXPECT_EQ(many.sent.size(), body.size() / (line.size() + 1));
  EXPECT_LE(lines.pending(), 0u);
}

TEST(Catalog, EightEntriesInOrder) {
  const auto& c = downloadable_models();
  // Fatal on a mismatch, because the checks below index up to c[7].
  ASSERT_EQ(c.size(), 8u);
  std::vector<std::string> names;
  for (const auto& m : c) names.push_back(m.name);
  EXPECT_EQ(names, (std::vector<std::string>{"qwen2.5-coder:3b", "qwen2.5-coder:7b", "qwen2.5-coder:14b",
                                             "gpt-oss:20b", "qwen3-coder:30b", "gemma3:4b", "gemma3:12b",
                                             "gemma3:27b"}));
  EXPECT_EQ(dump_compact(c[2].to_json()),
            R"({"name":"qwen2.5-coder:14b","parametersB":14,"sizeBytes":9000000000,"minRamGb":18,)"
            R"("role":"Smart","description":"Stronger coding and repair quality; use a smaller context on 18 GB computers.",)"
            R"("libraryUrl":"https://ollama.com/library/qwen2.5-coder"})");
  EXPECT_NE(c[6].description.find("16\u201324"), std::string::npos);
  EXPECT_NE(c[7].description.find("48\u201364"), std::string::npos);
  for (const auto& m : c) EXPECT_EQ(m.description.find("Mac"), std::string::npos) << m.name;
  // Every row passes the interface's acceptance check.
  for (const auto& m : c) {
    auto colon = m.name.find(':');
    // Must stop the test: npos + 1 wraps to 0, and the checks below would then run from the start
    // of the name.
    ASSERT_NE(colon, std::string::npos);
    EXPECT_EQ(m.name.find(':', colon + 1), std::string::npos);
    EXPECT_GT(colon, 0u);
    EXPECT_LT(colon + 1, m.name.size());
    for (char ch : m.name) {
      EXPECT_TRUE((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_' || ch == '.' ||
                  ch == '-' || ch == ':')
          << m.name;
    }
    EXPECT_TRUE(m.parameters_b >= 1 && m.parameters_b <= 30);
    EXPECT_GT(m.size_bytes, 0u);
    EXPECT_TRUE(m.min_ram_gb >= 8 && m.min_ram_gb <= 64);
    EXPECT_TRUE(m.library_url.starts_with("https://ollama.com/library/"));
  }
}

// A name without a tag gets "latest", and leading "library/" parts are dropped even when repeated,
// while another namespace stays in the name. Empty parts, dot segments, a second colon and
// characters such as '+', a space or a non-ASCII letter give nullopt.
TEST(RegistryReferenceTable, SplitsAndRefuses) {
  using R = RegistryReference;
  struct Case {
    std::string name;
    std::optional<R> want;
  };
  for (const auto& c : std::vector<Case>{
           {"qwen2.5-coder:14b", R{"qwen2.5-coder", "14b"}},
           {"gemma3", R{"gemma3", "latest"}},
           {"library/gemma3:4b", R{"gemma3", "4b"}},
           {"library/library/gemma3:4b", R{"gemma3", "4b"}},
           {"someone/model:q4_K_M", R{"someone/model", "q4_K_M"}},
           {"gemma3:", std::nullopt},
           {":4b", std::nullopt},
           {"a:b:c", std::nullopt},
           {"a/./b:1", std::nullopt},
           {"a/../b:1", std::nullopt},
           {"/a:1", std::nullopt},
           {"a/:1", std::nullopt},
           {"a//b:1", std::nullopt},
           {"a:1+2", std::nullopt},
           {"mod\xC3\xA9l:1", std::nullopt},
           {"a b:1", std::nullopt},
       }) {
    EXPECT_EQ(registry_reference(c.name), c.want) << c.name;
  }
}

TEST(Digest, PrefixedAndBareCompareEqual) {
  const std::string hex = "a80c4f17acd55265feec403c7aef86be0c25983ab279d83f3bcd3abbcb5b8b72";
  EXPECT_TRUE(same_digest(hex, "sha256:" + hex));
  EXPECT_TRUE(same_digest("sha256:" + hex, "sha256:" + hex));
  std::string upper = hex;
  // toupper is undefined for negative values, hence the cast to unsigned char first.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_TRUE(same_digest(upper, "sha256:" + hex));
  EXPECT_FALSE(same_digest(hex, "sha256:" + std::string(64, '0')));
  // Two digests without any hex digits do not count as equal, so a missing digest cannot pass as a
  // match.
  EXPECT_FALSE(same_digest("", "sha256:"));

  EXPECT_TRUE(valid_digest_header("sha256:" + hex));
  // The header check does not ask for digits after the prefix. It does insist on a lower-case
  // "sha256:" and refuses control and non-ASCII characters.
  EXPECT_TRUE(valid_digest_header("sha256:"));
  for (const std::string& bad : std::vector<std::string>{"", "sha256", "sha512:" + hex, "SHA256:" + hex, "sha256:\xC3\xA9",
                                std::string("sha256:a\x01")}) {
    EXPECT_FALSE(valid_digest_header(bad)) << bad;
  }
}

}  // namespace
}  // namespace bv::model

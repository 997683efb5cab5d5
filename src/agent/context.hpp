#pragma once
// Prompt context under a token budget, and the excerpt functions for logs, diffs and
// file text (tail, error windows, compression, line numbers). All pure.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace bv::context {

// The conservative count every request to a model is fitted with: every started three
// bytes of UTF-8 a token (window::count_tokens).
std::uint32_t estimate_tokens(std::string_view text);

enum class Category : std::uint8_t { Task, Criteria, Failure, File, Related, Memory, Conventions, Brain, History };

struct ContextItem {
  Category category;
  std::string title;
  std::string body;  // redacted, untrimmed
  std::uint8_t priority;
  bool required;
};

struct BuiltContext {
  std::string text;
  std::vector<std::string> included;
  std::vector<std::string> compressed;
  std::vector<std::string> dropped;
  std::uint32_t estimated_tokens = 0;
  std::uint32_t budget = 0;
};

class ContextBuilder {
public:
  explicit ContextBuilder(std::uint32_t budget) : budget_(budget) {}
  // Redacts the body; a body that is blank afterwards adds nothing.
  ContextBuilder& add(Category category, std::string_view title, std::string body, std::uint8_t priority,
                      bool required);
  // Consumes the sections: the builder is empty afterwards.
  BuiltContext build();
  const std::vector<ContextItem>& items() const { return items_; }

private:
  std::vector<ContextItem> items_;
  std::uint32_t budget_;
};

std::string tail_lines(std::string_view text, std::size_t count);
// Windows of two lines around each error line, within about `line_limit` entries (lines and
// "… N lines …" markers). The last six lines, the lines naming the first failure and then the
// lines holding its values are kept first; the windows share what is left, earliest first.
std::string slice_errors(std::string_view text, std::size_t line_limit);
bool is_error_line(std::string_view line);
std::string compress(std::string_view text, std::uint32_t token_limit);
std::string numbered(std::string_view text, std::uint64_t first);

// The lines of a text: split at "\n", a "\r" before it dropped, no empty last line
// after a final line feed.
std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace bv::context

#pragma once
// Redaction of text that arrives a line at a time. Redacting each line alone would let a
// private-key block through: its rule spans the block's line breaks, and no single line
// of the body matches anything.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bv::redact {

// A key block still open after this many lines is given out as its marker all the same,
// so hostile output cannot hold everything after it back; the base64 lines that follow it
// are still left out, up to its END line or the first line of other text.
inline constexpr std::size_t kMaxHeldLines = 256;

class LineRedactor {
public:
  // The lines to give out after `line` (given without its line break), redacted: none while
  // a private-key block is held, then the whole block as one line with its marker in place.
  std::vector<std::string> take(std::string_view line);
  // At the end of the stream: the marker of a block still held, or nothing.
  std::vector<std::string> finish();

private:
  std::optional<std::string> held_;  // the block so far, its lines joined by '\n'
  std::size_t held_lines_ = 0;
  bool draining_ = false;  // past the bound, inside the block's body
};

}  // namespace bv::redact

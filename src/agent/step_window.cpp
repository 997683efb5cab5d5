/*
 * Shortens a transcript to a byte budget by cutting the tails of chosen spans and putting a mark
 * in place of each cut. fit_transcript first plans the cuts in order of preference, lowering the
 * excess with each one, and then rebuilds the text in order of offset. The spans must not overlap,
 * since the rebuild copies the text between them from left to right.
 */
#include "agent/step_window.hpp"

#include <algorithm>
#include <map>

#include "core/error.hpp"
#include "core/utf8.hpp"
#include "models/window.hpp"

namespace bv::agent {

namespace {

struct Cut {
  std::size_t keep = 0;  // bytes of the span's head that stay
  bool output = true;    // a tool output (its mark says it can be read again)
};

std::string mark_for(const Cut& cut, std::size_t left_out) {
  return cut.output ? output_cut_mark(left_out) : window::cut_mark(left_out);
}

}  // namespace

std::string output_cut_mark(std::size_t bytes_left_out) {
  return "[\u2026 " + std::to_string(bytes_left_out) +
         " bytes of this output left out here to fit the model's context window; call the tool again to read "
         "them \u2026]";
}

std::string fit_transcript(std::string_view transcript, const TranscriptParts& parts, std::size_t max_bytes) {
  if (transcript.size() <= max_bytes) return std::string(transcript);

  struct Candidate {
    Span span;
    bool output;
  };
  std::vector<Candidate> order;
  const std::size_t n = parts.outputs.size();
  // Written as i + 1 < n because n - 1 would wrap around when there are no outputs.
  for (std::size_t i = 0; i + 1 < n; ++i) order.push_back({parts.outputs[i], true});
  for (const Span& s : parts.extras) order.push_back({s, false});
  if (n > 0) order.push_back({parts.outputs[n - 1], true});

  std::size_t excess = transcript.size() - max_bytes;
  // Cuts are chosen by preference but applied by position, so the map sorts them for the rebuild.
  std::map<std::size_t, std::pair<Span, Cut>> cuts;  // by offset
  for (const Candidate& c : order) {
    if (excess == 0) break;
    const Span s = c.span;
    if (s.offset > transcript.size() || s.size > transcript.size() - s.offset) continue;
    Cut cut{0, c.output};
    // "\n" and the mark, with the largest count it could show.
    const std::size_t mark = 1 + mark_for(cut, s.size).size();
    if (s.size <= mark) continue;  // a cut would not make it shorter
    // The mark takes up room too, so it is added to what must go. With an excess of 100, a mark of
    // 120 and a span of 1000, 220 bytes are removed and 780 kept.
    const std::size_t remove = std::min(s.size, excess + mark);
    const std::string_view body = transcript.substr(s.offset, s.size);
    // Moves the cut back to a character boundary, so slightly more than planned may go.
    cut.keep = utf8::floor_boundary(body, s.size - remove);
    const std::size_t left_out = s.size - cut.keep;
    const std::size_t added = 1 + mark_for(cut, left_out).size();
    // Cannot wrap: left_out is at least remove, which is no smaller than the largest mark.
    excess -= std::min(excess, left_out - added);
    cuts.emplace(s.offset, std::make_pair(s, cut));
  }
  if (excess > 0) throw Error(std::string(kTaskTooLong));

  std::string out;
  out.reserve(max_bytes);
  std::size_t at = 0;
  for (const auto& [offset, entry] : cuts) {
    const auto& [span, cut] = entry;
    out.append(transcript.substr(at, offset - at));
    out.append(transcript.substr(offset, cut.keep));
    out += '\n';
    out += mark_for(cut, span.size - cut.keep);
    at = offset + span.size;
  }
  out.append(transcript.substr(at));
  return out;
}

}  // namespace bv::agent

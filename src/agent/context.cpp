#include "agent/context.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "agent/failing_test.hpp"
#include "core/text.hpp"
#include "core/redact.hpp"
#include "models/framing.hpp"
#include "models/window.hpp"

namespace bv::context {

namespace {

// The lines at the end of a text an error slice always keeps.
constexpr std::size_t kTailLines = 6;
constexpr std::size_t kFailureContext = 3;

std::string join(const std::vector<std::string_view>& parts) {
  std::size_t size = 0;
  for (auto p : parts) size += p.size() + 1;
  std::string out;
  out.reserve(size);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '\n';
    out += parts[i];
  }
  return out;
}

// The section as written: its heading, its body and the frame around it.
std::uint32_t cost(const ContextItem& item) { return estimate_tokens(item.body) + estimate_tokens(item.title) + 8; }

std::uint32_t total(const std::vector<ContextItem>& items) {
  std::uint32_t sum = 0;
  for (const auto& i : items) sum += cost(i);
  return sum;
}

}  // namespace

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::size_t end = lf;
    if (end > start && text[end - 1] == '\r') --end;
    lines.push_back(text.substr(start, end - start));
    start = lf + 1;
  }
  return lines;
}

std::uint32_t estimate_tokens(std::string_view text) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(window::count_tokens(text), UINT32_MAX));
}

ContextBuilder& ContextBuilder::add(Category category, std::string_view title, std::string body,
                                    std::uint8_t priority, bool required) {
  std::string redacted = redact::redact(body);
  body.clear();
  if (text::trim(redacted).empty()) return *this;
  items_.push_back(ContextItem{category, std::string(title), std::move(redacted), priority, required});
  return *this;
}

BuiltContext ContextBuilder::build() {
  BuiltContext out;
  out.budget = budget_;
  auto items = std::move(items_);
  std::stable_sort(items.begin(), items.end(), [](const ContextItem& a, const ContextItem& b) {
    if (a.priority != b.priority) return a.priority < b.priority;
    return a.category < b.category;
  });

  if (total(items) > budget_) {
    for (std::size_t k = items.size(); k-- > 0;) {
      if (total(items) <= budget_) break;
      auto& item = items[k];
      if (item.required) continue;
      std::uint32_t t = estimate_tokens(item.body);
      std::string shorter = compress(item.body, std::max<std::uint32_t>(t / 3, 64));
      if (estimate_tokens(shorter) < t) {
        item.body = std::move(shorter);
        out.compressed.push_back(item.title);
      }
    }
    while (total(items) > budget_) {
      auto it = std::find_if(items.rbegin(), items.rend(), [](const ContextItem& i) { return !i.required; });
      if (it == items.rend()) break;
      out.dropped.push_back(it->title);
      items.erase(std::next(it).base());
    }
    if (total(items) > budget_ && !items.empty()) {
      std::uint32_t share = budget_ / static_cast<std::uint32_t>(items.size());
      std::uint32_t floor = std::max<std::uint32_t>(share, 64);
      for (auto& item : items) {
        if (estimate_tokens(item.body) > share) {
          item.body = compress(item.body, floor);
          out.compressed.push_back(item.title);
        }
      }
    }
  }

  // Bodies hold files, command output and notes: each sits in a frame it cannot close, so
  // a line in it cannot pass for a heading of the program's own.
  for (const auto& item : items) {
    out.text += "## ";
    out.text += framing::single_line(item.title);
    out.text += '\n';
    out.text += framing::framed(text::trim_end(item.body));
    out.text += "\n\n";
    out.included.push_back(item.title);
  }
  out.estimated_tokens = estimate_tokens(out.text);
  return out;
}

std::string tail_lines(std::string_view text, std::size_t count) {
  auto lines = split_lines(text::trim_end(text));
  if (lines.size() > count) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(count));
  return join(lines);
}

bool is_error_line(std::string_view line) {
  static constexpr std::array<std::string_view, 22> kMarkers = {
      "error",     "failed",    "failure", "panicked", "exception", "traceback", "assert",   "expected",
      "received",  "cannot",    "undefined", "not found", "ts2",     "e0",        "\u2715", "\u2717",
      "\u00d7",    "fatal",     "warning:", "denied",   "timed out", "at "};
  const std::string lower = text::to_lower(line);
  for (auto m : kMarkers)
    if (lower.find(m) != std::string::npos) return true;
  std::string_view rest = text::trim_start(line);
  return rest.starts_with("--> ") || rest.starts_with("File \"");
}

std::string slice_errors(std::string_view text, std::size_t limit) {
  auto lines = split_lines(text);
  const std::size_t n = lines.size();
  if (n <= limit) return std::string(text::trim(text));
  std::vector<char> keep(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    if (!is_error_line(lines[i]) || text::trim_start(lines[i]).starts_with("at ")) continue;
    std::size_t from = i >= 2 ? i - 2 : 0, to = std::min(i + 2, n - 1);
    for (std::size_t k = from; k <= to; ++k) keep[k] = 1;
  }
  // The end of a runner's report (its totals, the last failure) and the lines that name the
  // first failing test stay, whatever windows come before them: a long run of passing tests
  // whose titles mention errors must not push them out, so they share the limit.
  std::vector<char> must(n, 0);
  // Trailing blank lines (an empty standard error adds one) would take the tail's places.
  std::size_t end = n;
  while (end > 0 && text::trim(lines[end - 1]).empty()) --end;
  const std::size_t tail = std::min({kTailLines, limit, end});
  std::fill(keep.begin() + static_cast<std::ptrdiff_t>(end), keep.end(), 0);
  for (std::size_t k = end - tail; k < end; ++k) keep[k] = must[k] = 1;
  if (auto failing = first_failing_test(lines); failing && failing->first_line < end) {
    // Each kept run of lines may need a marker before it.
    std::size_t room = limit >= tail + 1 ? limit - tail - 1 : 0;
    // With a few lines after its message: the expected and received values, the first frame.
    const std::size_t last = std::min(failing->last_line + kFailureContext, end - 1);
    if (last - failing->first_line + 2 <= room) {
      for (std::size_t k = failing->first_line; k <= last; ++k) keep[k] = must[k] = 1;
      room -= last - failing->first_line + 2;
    }
    // The failure's values, as many as fit from the first, before any other window: far from
    // the name when the test printed first, and the reason the repair worker reads this.
    if (failing->values_first <= failing->values_last && failing->values_first < end && room > 1) {
      const std::size_t values_last = std::min({failing->values_last, end - 1, failing->values_first + room - 2});
      for (std::size_t k = failing->values_first; k <= values_last; ++k) keep[k] = must[k] = 1;
    }
  }
  // Entries the kept lines from i on need: each line, and a marker before each run of them.
  std::vector<std::size_t> reserved(n + 1, 0);
  for (std::size_t i = n; i-- > 0;)
    reserved[i] = reserved[i + 1] + (must[i] ? 1 + (i == 0 || !must[i - 1] ? 1 : 0) : 0);

  std::vector<std::string> entries;
  std::size_t gap = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!keep[i] || (!must[i] && entries.size() + (gap > 0 ? 1 : 0) + 1 + reserved[i + 1] > limit)) {
      ++gap;
      continue;
    }
    if (gap > 0) {
      entries.push_back("\u2026 " + std::to_string(gap) + " lines \u2026");
      gap = 0;
    }
    entries.emplace_back(lines[i]);
  }
  if (entries.empty()) return tail_lines(text, limit);
  std::vector<std::string_view> views(entries.begin(), entries.end());
  return join(views);
}

std::string compress(std::string_view text, std::uint32_t limit) {
  if (estimate_tokens(text) <= limit) return std::string(text);
  auto lines = split_lines(text);
  const std::size_t n = lines.size();
  // Three bytes a token (window::kBytesPerToken): head, error lines and tail take the limit.
  const std::uint64_t head_max = 12ull * limit / 10, tail_max = 9ull * limit / 10, err_max = 9ull * limit / 10;

  std::size_t h = 0;
  for (std::uint64_t used = 0; h < n; ++h) {
    std::uint64_t c = lines[h].size() + 1;
    if (used + c > head_max) break;
    used += c;
  }
  std::size_t t = 0;
  for (std::uint64_t used = 0; t < n; ++t) {
    std::uint64_t c = lines[n - 1 - t].size() + 1;
    if (used + c > tail_max) break;
    used += c;
  }
  const std::size_t tail_start = std::max(n - t, h);

  std::vector<std::string_view> out(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(h));
  std::string marker;
  if (tail_start > h) {
    std::vector<std::string_view> errors;
    std::uint64_t used = 0;
    for (std::size_t i = h; i < tail_start; ++i) {
      if (!is_error_line(lines[i])) continue;
      std::uint64_t c = lines[i].size() + 1;
      if (used + c > err_max) break;
      used += c;
      errors.push_back(lines[i]);
    }
    marker = "\u2026 " + std::to_string(tail_start - h - errors.size()) + " lines omitted \u2026";
    out.push_back(marker);
    out.insert(out.end(), errors.begin(), errors.end());
  }
  out.insert(out.end(), lines.begin() + static_cast<std::ptrdiff_t>(tail_start), lines.end());
  return join(out);
}

std::string numbered(std::string_view text, std::uint64_t first) {
  auto lines = split_lines(text);
  std::string out;
  out.reserve(text.size() + lines.size() * 8);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    std::string num = std::to_string(first + i);
    if (num.size() < 4) out.append(4 - num.size(), ' ');
    out += num;
    out += " | ";
    out += lines[i];
  }
  return out;
}

}  // namespace bv::context

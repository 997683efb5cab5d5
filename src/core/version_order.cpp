/*
 * Turns each version text into a list of numbers and compares the lists from the left, so "1.10"
 * is newer than "1.9" and "1.2" equals "1.2.0".
 */
#include "core/version_order.hpp"

#include <algorithm>
#include <charconv>

namespace bv::version_order {
namespace {

std::uint64_t version_piece(std::string_view piece) {
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  if (piece.empty()) return 0;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), n);
  // Parsing stops at the first non-digit: "3rc1" yields 3 but ends early, so the whole piece
  // counts as 0.
  if (ec != std::errc() || end != piece.data() + piece.size()) return 0;
  return n;
}

}  // namespace

std::vector<std::uint64_t> parts(std::string_view version) {
  std::vector<std::uint64_t> out;
  std::size_t from = 0;
  // Runs one step past the last character so that the final piece is pushed too.
  for (std::size_t i = 0; i <= version.size(); ++i) {
    if (i == version.size() || version[i] == '.' || version[i] == '-') {
      out.push_back(version_piece(version.substr(from, i - from)));
      from = i + 1;
    }
  }
  return out;
}

int compare(std::string_view a, std::string_view b) {
  const auto pa = parts(a);
  const auto pb = parts(b);
  for (std::size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    const std::uint64_t x = i < pa.size() ? pa[i] : 0;
    const std::uint64_t y = i < pb.size() ? pb[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

}  // namespace bv::version_order

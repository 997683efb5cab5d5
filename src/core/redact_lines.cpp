#include "core/redact_lines.hpp"

#include "core/redact.hpp"
#include "core/regex.hpp"

namespace bv::redact {
namespace {

constexpr std::string_view kBlockFatal = "static key block pattern";

const regex::Regex& begin_re() {
  static const regex::Regex re = regex::must_compile(R"(-----BEGIN [A-Z ]*PRIVATE KEY-----)", kBlockFatal);
  return re;
}
const regex::Regex& end_re() {
  static const regex::Regex re = regex::must_compile(R"(-----END [A-Z ]*PRIVATE KEY-----)", kBlockFatal);
  return re;
}

const regex::Regex& body_re() {
  static const regex::Regex re = regex::must_compile(R"(^[A-Za-z0-9+/=]*$)", kBlockFatal);
  return re;
}

}  // namespace

std::vector<std::string> LineRedactor::take(std::string_view line) {
  if (draining_) {
    if (end_re().search(line)) {
      draining_ = false;
      return {};
    }
    if (body_re().search(line)) return {};
    draining_ = false;
  }
  if (held_) {
    *held_ += '\n';
    *held_ += line;
    ++held_lines_;
    if (end_re().search(line)) {
      // The whole block, breaks included, is what the key rule matches.
      std::string block = redact(*held_);
      held_.reset();
      held_lines_ = 0;
      return {std::move(block)};
    }
    if (held_lines_ >= kMaxHeldLines) {
      draining_ = true;
      return finish();
    }
    return {};
  }
  if (auto begin = begin_re().find(line); begin && !end_re().find(line, begin->end())) {
    held_ = std::string(line);
    held_lines_ = 1;
    return {};
  }
  return {redact(line)};
}

std::vector<std::string> LineRedactor::finish() {
  if (!held_) return {};
  const std::string first = held_->substr(0, held_->find('\n'));
  held_.reset();
  held_lines_ = 0;
  const auto begin = begin_re().find(first);
  const std::string before = begin ? first.substr(0, begin->begin()) : std::string();
  return {redact(before) + "-----PRIVATE KEY " + std::string(kMarker) + "-----"};
}

}  // namespace bv::redact

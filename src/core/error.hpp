#pragma once
#include <stdexcept>
#include <string>

namespace bv {

// A failure addressed to the user: the message is the one English sentence the
// caller shows unchanged. Anything else that escapes is a programming error.
class Error : public std::runtime_error {
public:
  explicit Error(const std::string& sentence) : std::runtime_error(sentence) {}
  const char* sentence() const noexcept { return what(); }
};

}  // namespace bv

#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace bv::hash {

// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// Standard base64 alphabet with padding.
std::string base64_encode(std::string_view bytes);
// Strict decoding: nullopt for anything but canonical padded standard base64
// (no white space, no missing padding, no stray bits in the last character).
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace bv::hash

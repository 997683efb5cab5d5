#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace bv::hash {

// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// SHA-1 of the bytes as 40 lower-case hexadecimal digits. Only where a service names
// contents by it (Vercel's file digests); never as a security check.
std::string sha1_hex(std::string_view bytes);

// SHA-256 fed in pieces, for contents that are streamed rather than held whole.
class Sha256 {
public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view bytes);
  // The digest as 64 lower-case hexadecimal digits; ends the stream.
  std::string hex_final();

private:
  void* ctx_;
};

// Standard base64 alphabet with padding.
std::string base64_encode(std::string_view bytes);
// Strict decoding: nullopt for anything but canonical padded standard base64
// (no white space, no missing padding, no stray bits in the last character).
std::optional<std::string> base64_decode(std::string_view text);
// The same rules, for text a user hands over (a key file, a pasted key): throws
// bv::Error naming the first fault: "Invalid symbol {byte}, offset {i}.", "Invalid
// input length: {symbols}", "Invalid padding" or "Invalid last symbol {byte}, offset {i}.".
std::string base64_decode_or_throw(std::string_view text);

}  // namespace bv::hash

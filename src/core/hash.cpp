/*
 * Turns bytes into hexadecimal digests and into or out of base64, using OpenSSL's EVP functions.
 * SHA-256 of a whole text goes through the streaming class, SHA-1 through a one-shot call, and
 * both end in the same hex helper. The throwing decoder finds the first fault itself and then
 * hands clean-shaped text to the optional-returning one. Digest failures are std::runtime_error;
 * bad base64 is nullopt or bv::Error.
 */
#include "core/hash.hpp"

#include <openssl/evp.h>

#include <stdexcept>

#include "core/error.hpp"

namespace bv::hash {
namespace {

// The high half of each byte comes first, so 0x3A gives "3a".
std::string hex(const unsigned char* digest, unsigned int len) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xF]);
  }
  return out;
}

// Gives the 6-bit value of a symbol ('b' is 27) or -1. '=' is also -1, so callers deal with
// padding themselves.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string sha1_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha1(), nullptr) != 1)
    throw std::runtime_error("SHA-1 is unavailable");
  return hex(digest, len);
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 hash;
  hash.update(bytes);
  return hash.hex_final();
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1) {
    // A constructor that throws gets no destructor call, so the context is freed here; freeing
    // null does nothing.
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
    throw std::runtime_error("SHA-256 is unavailable");
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::update(std::string_view bytes) {
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size()) != 1)
    throw std::runtime_error("SHA-256 is unavailable");
}

std::string Sha256::hex_final() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), digest, &len) != 1)
    throw std::runtime_error("SHA-256 is unavailable");
  return hex(digest, len);
}

std::string base64_encode(std::string_view bytes) {
  // Four characters for each started group of three bytes, plus the NUL that EVP_EncodeBlock
  // writes. Four bytes need 4 * 2 + 1 = 9, and the resize to n = 8 drops the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  // EVP_DecodeBlock skips white space and does not report padding, so the shape
  // is checked here first.
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  // Text that is not empty has at least four characters here, so size() - 2 is in range. A third
  // '=' is left to the loop, which rejects it.
  if (!text.empty() && text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
  for (std::size_t i = 0; i < text.size() - pad; ++i) {
    if (base64_value(text[i]) < 0) return std::nullopt;
  }
  if (pad > 0) {
    // The bits below the last encoded byte must be zero, or two texts would decode alike.
    const int last = base64_value(text[text.size() - pad - 1]);
    // "QQ==" passes because Q is 16 and its low four bits are zero; "QR==" fails because R is 17.
    if ((pad == 1 && (last & 0x3) != 0) || (pad == 2 && (last & 0xF) != 0)) return std::nullopt;
  }
  std::string out(text.size() / 4 * 3, '\0');
  if (text.empty()) return out;
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes: "QQ==" gives n = 3, and taking off 2 leaves the
  // one real byte.
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

std::string base64_decode_or_throw(std::string_view text) {
  // Stays at text.size() until the first '=' is met, so that value means no padding so far.
  std::size_t first_pad = text.size();
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '=') {
      if (first_pad == text.size()) first_pad = i;
      continue;
    }
    // Padding is only allowed at the end: a symbol after it makes the padding the fault.
    if (base64_value(c) < 0 || first_pad != text.size()) {
      // "QQ=Q" fails at the last Q but reports the '=', byte 61 at offset 2.
      const std::size_t at = first_pad != text.size() ? first_pad : i;
      const unsigned byte = static_cast<unsigned char>(text[at]);
      throw Error("Invalid symbol " + std::to_string(byte) + ", offset " + std::to_string(at) + ".");
    }
  }
  const std::size_t symbols = first_pad;
  const std::size_t pads = text.size() - symbols;
  // One leftover symbol carries 6 bits, too few for a byte, so no padding could complete it.
  if (symbols % 4 == 1) throw Error("Invalid input length: " + std::to_string(symbols));
  if (pads != (4 - symbols % 4) % 4) throw Error("Invalid padding");
  if (symbols % 4 != 0) {
    const int last = base64_value(text[symbols - 1]);
    // Two symbols carry 12 bits, of which 8 are used and 4 left over; three carry 18, with 2 left
    // over.
    const int unused_bits = symbols % 4 == 2 ? 0xF : 0x3;
    if ((last & unused_bits) != 0) {
      throw Error("Invalid last symbol " + std::to_string(static_cast<unsigned char>(text[symbols - 1])) +
                  ", offset " + std::to_string(symbols - 1) + ".");
    }
  }
  auto decoded = base64_decode(text);
  if (!decoded) throw Error("Invalid padding");  // unreachable: the shape was checked above
  return std::move(*decoded);
}

}  // namespace bv::hash

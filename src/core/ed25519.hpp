#pragma once
// Ed25519 signatures (RFC 8032, pure, no pre-hash) on OpenSSL, with our own check that
// a public key decodes to a curve point of large order: OpenSSL imports any 32 bytes as a
// key.
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace bv::ed25519 {

inline constexpr std::size_t kSeedBytes = 32;
inline constexpr std::size_t kPublicKeyBytes = 32;
inline constexpr std::size_t kSignatureBytes = 64;

// A string holding secret bytes; wiped when it goes away. Move-only.
class SecretText {
public:
  SecretText() = default;
  explicit SecretText(std::string text) : text_(std::move(text)) {}
  SecretText(SecretText&& o) noexcept;
  SecretText& operator=(SecretText&& o) noexcept;
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  ~SecretText();

  std::string_view view() const { return text_; }

private:
  void wipe();
  std::string text_;
};

// A key pair made from its 32-byte seed (the private key of RFC 8032). The seed is
// wiped when the pair is released; no copy of it outlives the pair except through
// seed_base64(), whose result wipes itself. Move-only.
class SigningKey {
public:
  // Throws bv::Error "Invalid signing key" unless the seed is exactly 32 bytes.
  static SigningKey from_seed(std::string_view seed);
  // A fresh seed from the kernel's random source (getrandom). Throws bv::Error with the
  // system's text when it cannot be read.
  static SigningKey generate();

  SigningKey(SigningKey&& o) noexcept;
  SigningKey& operator=(SigningKey&& o) noexcept;
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;
  ~SigningKey();

  // The 32-byte encoded public point.
  const std::string& public_key() const { return public_key_; }
  // The seed as padded standard base64 (44 characters): the key file's content.
  SecretText seed_base64() const;
  // The 64-byte signature of the message. Throws bv::Error only when OpenSSL fails.
  std::string sign(std::string_view message) const;

private:
  SigningKey() = default;
  std::array<unsigned char, kSeedBytes> seed_{};
  std::string public_key_;
};

// Whether 32 bytes decode to a point of the curve (RFC 8032 section 5.1.3: y below p,
// a square root for x exists, and x = 0 does not carry the sign bit) that is not of
// small order: a key A with [8]A the neutral point (the eight such points, in either
// sign encoding) is refused, since with it one fixed signature verifies every message.
// Anything but 32 bytes is false.
bool is_valid_public_key(std::string_view public_key);

// Whether the signature is a valid signature of the message by the key. False for a
// key that is_valid_public_key refuses or a signature that is not 64 bytes; never throws.
bool verify(std::string_view public_key, std::string_view message, std::string_view signature);

}  // namespace bv::ed25519

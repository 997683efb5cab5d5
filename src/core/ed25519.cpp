#include "core/ed25519.hpp"

#include <sys/random.h>

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "core/error.hpp"
#include "core/hash.hpp"

namespace bv::ed25519 {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct BnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using BnCtx = std::unique_ptr<BN_CTX, BnCtxFree>;

[[noreturn]] void crypto_failure() {
  ERR_clear_error();
  throw Error("The signature library failed");
}

Pkey private_key_of(const unsigned char* seed) {
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, kSeedBytes));
  if (!key) crypto_failure();
  return key;
}

Bn new_bn() {
  Bn b(BN_new());
  if (!b) throw std::bad_alloc();
  return b;
}

// The y of a point of order 8 (little-endian, sign bit clear); the other three such points
// have y or -y.
constexpr unsigned char kOrderEightY[kPublicKeyBytes] = {
    0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b, 0x76, 0x0d, 0x10, 0x67, 0x0f,
    0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39, 0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0x7a};

// p = 2^255 - 19 and d = -121665 / 121666 mod p, made once, with the y coordinates of the
// eight points of small order: 1 (the neutral point), -1 (order 2), 0 (the two of order 4)
// and the y of order 8 and its negation (two points each). A point's x is fixed by y up to
// sign, and negation keeps the order, so y alone tells a point of small order.
struct Curve {
  Bn p = new_bn();
  Bn d = new_bn();
  std::array<Bn, 5> small_order_y{new_bn(), new_bn(), new_bn(), new_bn(), new_bn()};
  Curve() {
    BnCtx ctx(BN_CTX_new());
    Bn num = new_bn(), den = new_bn();
    if (!ctx || !BN_set_bit(p.get(), 255) || !BN_sub_word(p.get(), 19) || !BN_set_word(num.get(), 121665) ||
        !BN_set_word(den.get(), 121666) || !BN_sub(num.get(), p.get(), num.get()) ||
        !BN_mod_inverse(den.get(), den.get(), p.get(), ctx.get()) ||
        !BN_mod_mul(d.get(), num.get(), den.get(), p.get(), ctx.get()))
      throw std::bad_alloc();
    // small_order_y[2] stays 0, as BN_new makes it.
    if (!BN_one(small_order_y[0].get()) || !BN_sub(small_order_y[1].get(), p.get(), BN_value_one()) ||
        !BN_lebin2bn(kOrderEightY, kPublicKeyBytes, small_order_y[3].get()) ||
        !BN_sub(small_order_y[4].get(), p.get(), small_order_y[3].get()))
      throw std::bad_alloc();
  }

  bool has_small_order(const BIGNUM* y) const {
    for (const Bn& candidate : small_order_y)
      if (BN_cmp(y, candidate.get()) == 0) return true;
    return false;
  }
};

const Curve& curve() {
  static const Curve c;
  return c;
}

}  // namespace

SecretText::SecretText(SecretText&& o) noexcept : text_(std::move(o.text_)) { o.wipe(); }

SecretText& SecretText::operator=(SecretText&& o) noexcept {
  if (this != &o) {
    wipe();
    text_ = std::move(o.text_);
    o.wipe();
  }
  return *this;
}

SecretText::~SecretText() { wipe(); }

void SecretText::wipe() {
  if (!text_.empty()) OPENSSL_cleanse(text_.data(), text_.size());
  text_.clear();
}

SigningKey SigningKey::from_seed(std::string_view seed) {
  if (seed.size() != kSeedBytes) throw Error("Invalid signing key");
  SigningKey key;
  std::memcpy(key.seed_.data(), seed.data(), kSeedBytes);
  Pkey pkey = private_key_of(key.seed_.data());
  unsigned char pub[kPublicKeyBytes];
  std::size_t len = sizeof pub;
  if (EVP_PKEY_get_raw_public_key(pkey.get(), pub, &len) != 1 || len != kPublicKeyBytes) crypto_failure();
  key.public_key_.assign(reinterpret_cast<const char*>(pub), len);
  return key;
}

SigningKey SigningKey::generate() {
  std::array<unsigned char, kSeedBytes> seed{};
  std::size_t filled = 0;
  while (filled < seed.size()) {
    ssize_t n = ::getrandom(seed.data() + filled, seed.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      OPENSSL_cleanse(seed.data(), seed.size());
      throw Error(std::strerror(err));
    }
    filled += static_cast<std::size_t>(n);
  }
  try {
    SigningKey key = from_seed(std::string_view(reinterpret_cast<const char*>(seed.data()), seed.size()));
    OPENSSL_cleanse(seed.data(), seed.size());
    return key;
  } catch (...) {
    OPENSSL_cleanse(seed.data(), seed.size());
    throw;
  }
}

SigningKey::SigningKey(SigningKey&& o) noexcept : seed_(o.seed_), public_key_(std::move(o.public_key_)) {
  OPENSSL_cleanse(o.seed_.data(), o.seed_.size());
}

SigningKey& SigningKey::operator=(SigningKey&& o) noexcept {
  if (this != &o) {
    seed_ = o.seed_;
    public_key_ = std::move(o.public_key_);
    OPENSSL_cleanse(o.seed_.data(), o.seed_.size());
  }
  return *this;
}

SigningKey::~SigningKey() { OPENSSL_cleanse(seed_.data(), seed_.size()); }

SecretText SigningKey::seed_base64() const {
  return SecretText(hash::base64_encode(std::string_view(reinterpret_cast<const char*>(seed_.data()), seed_.size())));
}

std::string SigningKey::sign(std::string_view message) const {
  // The OpenSSL key holds a copy of the seed: it lives only for this call.
  Pkey pkey = private_key_of(seed_.data());
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) crypto_failure();
  unsigned char sig[kSignatureBytes];
  std::size_t len = sizeof sig;
  if (EVP_DigestSign(ctx.get(), sig, &len, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) != 1 ||
      len != kSignatureBytes)
    crypto_failure();
  return std::string(reinterpret_cast<const char*>(sig), len);
}

namespace {

// The key of the last verification on this thread, checked and imported. Every settings
// load verifies the role certificate with the same trusted key, and the point check and
// OpenSSL's import cost about as much as the verification itself.
struct ImportedKey {
  std::string bytes;
  Pkey key;
};

ImportedKey& last_imported() {
  thread_local ImportedKey last;
  return last;
}

}  // namespace

bool is_valid_public_key(std::string_view public_key) {
  if (public_key.size() != kPublicKeyBytes) return false;
  if (const ImportedKey& last = last_imported(); last.key && last.bytes == public_key) return true;
  unsigned char bytes[kPublicKeyBytes];
  std::memcpy(bytes, public_key.data(), kPublicKeyBytes);
  const bool sign_bit = (bytes[31] & 0x80) != 0;
  bytes[31] &= 0x7F;

  const Curve& c = curve();
  BnCtx ctx(BN_CTX_new());
  Bn y(BN_lebin2bn(bytes, kPublicKeyBytes, nullptr));
  Bn y2 = new_bn(), u = new_bn(), v = new_bn(), x2 = new_bn();
  if (!ctx || !y) throw std::bad_alloc();
  if (BN_cmp(y.get(), c.p.get()) >= 0) return false;
  // With such a key, R = the neutral point and S = 0 verify any message.
  if (c.has_small_order(y.get())) return false;
  // x^2 = (y^2 - 1) / (d y^2 + 1); the denominator is never zero since d is no square.
  if (!BN_mod_sqr(y2.get(), y.get(), c.p.get(), ctx.get()) || !BN_copy(u.get(), y2.get()) ||
      !BN_mod_sub(u.get(), u.get(), BN_value_one(), c.p.get(), ctx.get()) ||
      !BN_mod_mul(v.get(), c.d.get(), y2.get(), c.p.get(), ctx.get()) ||
      !BN_mod_add(v.get(), v.get(), BN_value_one(), c.p.get(), ctx.get()) ||
      !BN_mod_inverse(v.get(), v.get(), c.p.get(), ctx.get()) ||
      !BN_mod_mul(x2.get(), u.get(), v.get(), c.p.get(), ctx.get())) {
    ERR_clear_error();
    return false;
  }
  if (BN_is_zero(x2.get())) return !sign_bit;
  return BN_kronecker(x2.get(), c.p.get(), ctx.get()) == 1;
}

namespace {

EVP_PKEY* imported_public_key(std::string_view public_key) {
  ImportedKey& last = last_imported();
  if (last.key && last.bytes == public_key) return last.key.get();
  if (!is_valid_public_key(public_key)) return nullptr;
  Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                       reinterpret_cast<const unsigned char*>(public_key.data()),
                                       public_key.size()));
  if (!key) {
    ERR_clear_error();
    return nullptr;
  }
  last.bytes.assign(public_key);
  last.key = std::move(key);
  return last.key.get();
}

}  // namespace

bool verify(std::string_view public_key, std::string_view message, std::string_view signature) {
  if (signature.size() != kSignatureBytes) return false;
  EVP_PKEY* pkey = imported_public_key(public_key);
  if (!pkey) return false;
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey) != 1) {
    ERR_clear_error();
    return false;
  }
  const int rc = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                                  signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                                  message.size());
  if (rc != 1) ERR_clear_error();
  return rc == 1;
}

}  // namespace bv::ed25519

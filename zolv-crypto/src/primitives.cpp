/*
 * Implements hashing, key derivation and AES-GCM on OpenSSL's EVP interface, and curve operations
 * on libsodium. One-shot hashes go through digest_parts, on which HMAC is built, and HKDF in turn
 * is built on HMAC. New secrets are drawn through random_bytes, so an installed random source
 * governs them. Failures that input can cause come back as a CryptoError or false, while failures
 * of the hashing and signing calls abort the process.
 */
#include "zolv_crypto/primitives.hpp"

#include <cstring>
#include <stdexcept>
#include <utility>

#include <openssl/evp.h>
#include <sodium.h>

#include "zolv_crypto/random.hpp"

namespace zolv_crypto::primitives {
namespace {

// libsodium picks its fastest implementations in sodium_init; run it before any primitive.
const int g_sodium_ready = [] {
  // sodium_init returns 1 when the library is already initialised, so only a negative result is a
  // failure.
  if (sodium_init() < 0) std::abort();
  return 0;
}();

// Fetched once: an implicit fetch on every call costs more than the hash itself.
const EVP_MD* sha256_md() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (md == nullptr) std::abort();
  return md;
}

const EVP_CIPHER* aes256gcm() {
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  if (cipher == nullptr) std::abort();
  return cipher;
}

struct MdCtx {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~MdCtx() { EVP_MD_CTX_free(ctx); }
};

// Each thread reuses one context, so a digest must run to its end before the next one starts on
// that thread. Sha256 objects own separate contexts and can stay open meanwhile.
EVP_MD_CTX* thread_md_ctx() {
  thread_local MdCtx holder;
  if (holder.ctx == nullptr) std::abort();
  return holder.ctx;
}

// Hashes a followed by b as one message without joining them in memory; either may be empty.
void digest_parts(std::span<const uint8_t> a, std::span<const uint8_t> b, uint8_t out[32]) {
  EVP_MD_CTX* ctx = thread_md_ctx();
  unsigned int len = 0;
  if (EVP_DigestInit_ex(ctx, sha256_md(), nullptr) != 1 || EVP_DigestUpdate(ctx, a.data(), a.size()) != 1 ||
      EVP_DigestUpdate(ctx, b.data(), b.size()) != 1 || EVP_DigestFinal_ex(ctx, out, &len) != 1 || len != 32) {
    std::abort();  // SHA-256 over memory cannot fail short of a broken library
  }
}

// Frees the context on every return path of encrypt and decrypt; a copy would free it twice, hence
// the deleted copies.
struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
  CipherCtx() = default;
  CipherCtx(const CipherCtx&) = delete;
  CipherCtx& operator=(const CipherCtx&) = delete;
};

// EVP update calls take the length as an int, so larger inputs must be refused before the casts.
bool fits_int(std::size_t n) { return n <= static_cast<std::size_t>(INT32_MAX); }

}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), sha256_md(), nullptr) != 1) std::abort();
}
Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }
// The moved-from hasher is left with null: it can be destroyed or assigned to, but update() and
// finish() abort on it.
Sha256::Sha256(Sha256&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}
Sha256& Sha256::operator=(Sha256&& other) noexcept {
  // The previous context passes to `other`, whose destructor frees it; self-assignment changes
  // nothing.
  std::swap(ctx_, other.ctx_);
  return *this;
}

void Sha256::update(std::span<const uint8_t> data) {
  if (ctx_ == nullptr || EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size()) != 1) std::abort();
}

std::array<uint8_t, 32> Sha256::finish() {
  std::array<uint8_t, 32> out{};
  unsigned int len = 0;
  auto* ctx = static_cast<EVP_MD_CTX*>(ctx_);
  if (ctx == nullptr || EVP_DigestFinal_ex(ctx, out.data(), &len) != 1 || len != 32 ||
      EVP_DigestInit_ex(ctx, sha256_md(), nullptr) != 1) {
    std::abort();
  }
  return out;
}

std::array<uint8_t, 32> sha256(std::span<const uint8_t> data) {
  std::array<uint8_t, 32> out{};
  digest_parts(data, {}, out.data());
  return out;
}

void hmac_sha256(std::span<const uint8_t> key, std::span<const uint8_t> message, std::span<uint8_t, 32> out) {
  constexpr std::size_t kBlock = 64;
  SecretArray<kBlock> k0;
  // A 64-byte key is used as it is; a 65-byte key is replaced by its 32-byte digest, and the rest
  // of k0 stays zero.
  if (key.size() > kBlock) {
    digest_parts(key, {}, k0.data());
  } else if (!key.empty()) {
    std::memcpy(k0.data(), key.data(), key.size());
  }
  SecretArray<kBlock> pad;
  for (std::size_t i = 0; i < kBlock; ++i) pad[i] = k0[i] ^ 0x36;
  SecretArray<32> inner;
  digest_parts(pad.span(), message, inner.data());
  // The outer pad starts again from k0, because `pad` still holds the inner one.
  for (std::size_t i = 0; i < kBlock; ++i) pad[i] = k0[i] ^ 0x5c;
  // `out` is written only in this last step, after key and message have been read, so it may
  // overlap either of them.
  digest_parts(pad.span(), inner.span(), out.data());
}

namespace hkdf {

std::expected<SecretBytes, CryptoError> derive_key(std::optional<std::span<const uint8_t>> salt,
                                                   std::span<const uint8_t> input_key_material,
                                                   std::span<const uint8_t> info, std::size_t length) {
  constexpr std::size_t kHash = 32;
  // The block counter is a single byte, which caps the output at 255 * 32 = 8160 bytes.
  if (length > 255 * kHash) return std::unexpected(CryptoError::key_derivation("invalid number of blocks, too large output"));
  static constexpr uint8_t kZeroSalt[kHash] = {};
  SecretArray<kHash> prk;
  // The salt is the HMAC key and the input key material is the message; swapping them would give
  // different keys.
  hmac_sha256(salt ? *salt : std::span<const uint8_t>(kZeroSalt), input_key_material, prk.span());

  SecretBytes out(length);
  // Block input: T(i-1) || info || i, built in one buffer per block.
  SecretBytes block_input(kHash + info.size() + 1);
  SecretArray<kHash> t;
  std::size_t done = 0;
  // A length of 80 takes three rounds that copy 32, 32 and 16 bytes; the check above keeps i at
  // 255 or less.
  for (std::size_t i = 1; done < length; ++i) {
    std::size_t pos = 0;
    // The first block has no predecessor, so its input starts directly with info.
    if (i > 1) {
      std::memcpy(block_input.data(), t.data(), kHash);
      pos = kHash;
    }
    // The guard matters because an empty span may hold a null pointer, which memcpy must not be
    // given even for zero bytes.
    if (!info.empty()) std::memcpy(block_input.data() + pos, info.data(), info.size());
    pos += info.size();
    block_input.data()[pos++] = static_cast<uint8_t>(i);
    // Only `pos` bytes are hashed, not the whole buffer: with 10 bytes of info the first block
    // takes 11 and later ones 43.
    hmac_sha256(prk.span(), std::span<const uint8_t>(block_input.data(), pos), t.span());
    const std::size_t n = std::min(kHash, length - done);
    std::memcpy(out.data() + done, t.data(), n);
    done += n;
  }
  return out;
}

std::expected<SecretArray<32>, CryptoError> derive_key_256(std::optional<std::span<const uint8_t>> salt,
                                                           std::span<const uint8_t> input_key_material,
                                                           std::span<const uint8_t> info) {
  auto bytes = derive_key(salt, input_key_material, info, 32);
  if (!bytes) return std::unexpected(bytes.error());
  return SecretArray<32>(std::span<const uint8_t, 32>(bytes->data(), 32));
}

}  // namespace hkdf

namespace x25519 {

SecretArray<32> generate_secret() {
  SecretArray<32> secret;
  // The raw bytes are kept unclamped; libsodium clamps its own copy of the scalar whenever it
  // multiplies.
  random_bytes(secret.span());
  return secret;
}

PublicKey32 public_key(const SecretArray<32>& secret) {
  PublicKey32 pub{};
  // Fails only for a scalar that clamps to zero, which clamping rules out.
  if (crypto_scalarmult_curve25519_base(pub.data(), secret.data()) != 0) std::abort();
  return pub;
}

std::expected<SecretArray<32>, CryptoError> agree(const SecretArray<32>& secret, std::span<const uint8_t, 32> peer_public) {
  SecretArray<32> shared;
  if (crypto_scalarmult_curve25519(shared.data(), secret.data(), peer_public.data()) != 0) {
    return std::unexpected(CryptoError::invalid_key_material("low-order X25519 public key"));
  }
  return shared;
}

}  // namespace x25519

namespace aes_gcm {

std::expected<std::vector<uint8_t>, CryptoError> encrypt(std::span<const uint8_t, 32> key,
                                                         std::span<const uint8_t, kNonceSize> nonce,
                                                         std::span<const uint8_t> plaintext) {
  if (!fits_int(plaintext.size())) return std::unexpected(CryptoError::encryption_failed());
  CipherCtx c;  // freeing the context cleanses the key schedule
  if (c.ctx == nullptr) return std::unexpected(CryptoError::encryption_failed());
  // The tag goes straight after the ciphertext: 100 bytes of plaintext give 116 bytes, with the
  // tag at offset 100.
  std::vector<uint8_t> out(plaintext.size() + kTagSize);
  int len = 0;
  // The 12-byte nonce is GCM's default length, so no length needs setting. The caller must never
  // repeat a nonce under the same key.
  if (EVP_EncryptInit_ex2(c.ctx, aes256gcm(), key.data(), nonce.data(), nullptr) != 1 ||
      EVP_EncryptUpdate(c.ctx, out.data(), &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1) {
    return std::unexpected(CryptoError::encryption_failed());
  }
  int tail = 0;
  // The tag exists only once the final call has succeeded, so it is fetched last.
  if (EVP_EncryptFinal_ex(c.ctx, out.data() + len, &tail) != 1 ||
      static_cast<std::size_t>(len + tail) != plaintext.size() ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, out.data() + plaintext.size()) != 1) {
    return std::unexpected(CryptoError::encryption_failed());
  }
  return out;
}

std::expected<SecretBytes, CryptoError> decrypt(std::span<const uint8_t, 32> key,
                                                std::span<const uint8_t, kNonceSize> nonce,
                                                std::span<const uint8_t> ciphertext_and_tag) {
  // Exactly 16 bytes is valid input, a tag over an empty plaintext; anything shorter would make
  // the subtraction below wrap around.
  if (ciphertext_and_tag.size() < kTagSize || !fits_int(ciphertext_and_tag.size())) {
    return std::unexpected(CryptoError::decryption_failed());
  }
  const std::size_t n = ciphertext_and_tag.size() - kTagSize;
  CipherCtx c;
  if (c.ctx == nullptr) return std::unexpected(CryptoError::decryption_failed());
  SecretBytes out(n);
  int len = 0;
  uint8_t tag[kTagSize];
  std::memcpy(tag, ciphertext_and_tag.data() + n, kTagSize);
  if (EVP_DecryptInit_ex2(c.ctx, aes256gcm(), key.data(), nonce.data(), nullptr) != 1 ||
      EVP_DecryptUpdate(c.ctx, out.data(), &len, ciphertext_and_tag.data(), static_cast<int>(n)) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, tag) != 1) {
    return std::unexpected(CryptoError::decryption_failed());
  }
  int tail = 0;
  // The tag is compared here, so until this succeeds the bytes in `out` are unauthenticated and
  // must not be returned.
  if (EVP_DecryptFinal_ex(c.ctx, out.data() + len, &tail) != 1 || static_cast<std::size_t>(len + tail) != n) {
    return std::unexpected(CryptoError::decryption_failed());  // `out` is wiped on the way out
  }
  return out;
}

}  // namespace aes_gcm

namespace ed25519 {

// The same seed gives the same key pair, so storing the result of seed() is enough to rebuild the
// key.
SigningKey SigningKey::from_seed(std::span<const uint8_t, 32> seed) {
  SigningKey k;
  if (crypto_sign_ed25519_seed_keypair(k.public_.data(), k.secret_.data(), seed.data()) != 0) std::abort();
  return k;
}

SigningKey SigningKey::generate() {
  SecretArray<32> seed;
  random_bytes(seed.span());
  return from_seed(seed.span());
}

Signature SigningKey::sign(std::span<const uint8_t> message) const {
  Signature sig{};
  // The length output may be null because an Ed25519 signature is always 64 bytes.
  if (crypto_sign_ed25519_detached(sig.data(), nullptr, message.data(), message.size(), secret_.data()) != 0) {
    std::abort();
  }
  return sig;
}

SecretArray<32> SigningKey::seed() const {
  return SecretArray<32>(std::span<const uint8_t, 32>(secret_.data(), 32));
}

// Stricter than decoding alone: libsodium also refuses points of small order or outside the main
// subgroup.
bool is_valid_point(std::span<const uint8_t, 32> key) { return crypto_core_ed25519_is_valid_point(key.data()) == 1; }

bool verify(std::span<const uint8_t, 32> verifying_key, std::span<const uint8_t> message,
            std::span<const uint8_t, 64> signature) {
  // False covers every refusal alike, whether the key is unusable or the signature does not match.
  return crypto_sign_ed25519_verify_detached(signature.data(), message.data(), message.size(), verifying_key.data()) == 0;
}

}  // namespace ed25519

}  // namespace zolv_crypto::primitives

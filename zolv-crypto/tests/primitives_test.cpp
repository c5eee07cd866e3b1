/*
 * Checks the cryptographic building blocks against fixed expected outputs and against the inputs
 * they must refuse. The vectors pin HKDF, X25519 and the ratchet's key derivation, so a change
 * that still works with itself but no longer matches other peers or saved data is caught. The
 * remaining tests cover round trips, altered or cut-off input, size limits, error texts and the
 * UUID helpers. Each test builds its own data and shares no state with the others.
 */
#include <gtest/gtest.h>

#include <string>

#include <zstd.h>

#include "test_util.hpp"
#include "zolv_crypto/compression.hpp"
#include "zolv_crypto/error.hpp"
#include "zolv_crypto/keys.hpp"
#include "zolv_crypto/primitives.hpp"
#include "zolv_crypto/ratchet.hpp"
#include "zolv_crypto/uuid.hpp"

using namespace zolv_crypto;
using namespace zolv_test;
namespace hkdf = zolv_crypto::primitives::hkdf;

namespace {

// Both ends are included, so 0x00 to 0x0c gives 13 bytes. The int counter lets a range end at
// 0xff, where a uint8_t would wrap and loop forever.
std::vector<uint8_t> range_bytes(uint8_t from, uint8_t to) {
  std::vector<uint8_t> v;
  for (int b = from; b <= to; ++b) v.push_back(static_cast<uint8_t>(b));
  return v;
}

}  // namespace

TEST(Hkdf, Rfc5869Case1) {
  const auto ikm = filled<22>(0x0b);
  const auto salt = range_bytes(0x00, 0x0c);
  const auto info = range_bytes(0xf0, 0xf9);
  // 42 bytes need two SHA-256 blocks, 32 + 10, so this covers both the chaining of blocks and the
  // cut in the last one.
  auto okm = hkdf::derive_key(std::span<const uint8_t>(salt), ikm, info, 42);
  ASSERT_TRUE(okm);
  EXPECT_EQ(hex_encode(okm->span()),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
}

TEST(Hkdf, Rfc5869Case3NoSaltEmptyInfo) {
  const auto ikm = filled<22>(0x0b);
  // A missing salt must give the same result as the empty salt of the RFC case.
  auto okm = hkdf::derive_key(std::nullopt, ikm, {}, 42);
  ASSERT_TRUE(okm);
  EXPECT_EQ(hex_encode(okm->span()),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
}

TEST(Hkdf, OutputLengthBounds) {
  const auto ikm = filled<32>(0x01);
  // Zero length is a valid request with an empty result, not an error.
  auto empty = hkdf::derive_key(std::nullopt, ikm, {}, 0);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // HKDF numbers its blocks with a single byte starting at 1, so the most it can give is 255 * 32
  // = 8160 bytes. One byte more would need block 256.
  auto longest = hkdf::derive_key(std::nullopt, ikm, {}, 8160);
  ASSERT_TRUE(longest);
  EXPECT_EQ(longest->size(), 8160u);

  auto too_long = hkdf::derive_key(std::nullopt, ikm, {}, 8161);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error(), CryptoError::key_derivation("invalid number of blocks, too large output"));
  EXPECT_EQ(too_long.error().to_string(), "key derivation failed: invalid number of blocks, too large output");
}

TEST(Hkdf, Derive256IsPrefixOfLongerOutput) {
  const auto salt = filled<7>(0x42);
  const auto ikm = filled<40>(0x13);
  const std::string info = "zolv-sealed-sender-v1";
  const std::span<const uint8_t> info_bytes(reinterpret_cast<const uint8_t*>(info.data()), info.size());
  auto k = hkdf::derive_key_256(std::span<const uint8_t>(salt), ikm, info_bytes);
  auto longer = hkdf::derive_key(std::span<const uint8_t>(salt), ikm, info_bytes, 100);
  ASSERT_TRUE(k && longer);
  // HKDF blocks do not depend on the requested length, so the 32-byte shortcut must equal the
  // start of a longer output made from the same inputs.
  EXPECT_EQ(hex_encode(k->span()), hex_encode(longer->span().first(32)));
}

// These outputs fix the one-byte chain inputs, the root info label and the order of the split
// halves. Changing one of them would still pass an encrypt and decrypt round trip, yet break
// sessions with peers that use the old values.
TEST(KeyDerivationVectors, ChainRootAndHandshakeLabels) {
  auto [next, mk] = ratchet::kdf_ck(keys::ChainKey(filled<32>(0x00)));
  EXPECT_EQ(hex_encode(mk.as_bytes()), "3d7afb663124ecbf2c953f863d4fc8796eeb2d372b64aad58697ec5264649cdb");
  EXPECT_EQ(hex_encode(next.as_bytes()), "4ee7be0c7872360ca67414608081e9bd60fd580a7bbd209701d2a5a0b4316d0d");

  auto rk = ratchet::kdf_rk(keys::RootKey(filled<32>(0x01)), filled<32>(0x02));
  ASSERT_TRUE(rk);
  EXPECT_EQ(hex_encode(rk->first.as_bytes()), "f32debed787c0f1e71a6f78435b8b91e02eb4ceb38f901f6d9fc0c7520f67eb3");
  EXPECT_EQ(hex_encode(rk->second.as_bytes()), "a4fa620dec33c4cc951afa6d71688f5bed7dc789f64f3d2d95ef26bf8a7aa526");
}

TEST(Keys, WipedKeyReadsAsZeros) {
  keys::MessageKey k(filled<32>(0x5a));
  k.wipe();
  // A wiped key remains readable; 32 zero bytes print as 64 zero digits.
  EXPECT_EQ(hex_encode(k.as_bytes()), std::string(64, '0'));
}

// The texts are compared in full, so rewording a message fails here. Those made from an argument
// must show it, as with the limit of 2000.
TEST(CryptoError, DisplayTexts) {
  const std::pair<CryptoError, std::string> cases[] = {
      {CryptoError::encryption_failed(), "encryption failed"},
      {CryptoError::decryption_failed(), "decryption failed: ciphertext is invalid or has been tampered with"},
      {CryptoError::key_derivation("x"), "key derivation failed: x"},
      {CryptoError::signature_verification(), "signature verification failed"},
      {CryptoError::kem_failed("x"), "post-quantum KEM operation failed: x"},
      {CryptoError::compression_failed(), "compression failed"},
      {CryptoError::decompression_failed(), "decompression failed"},
      {CryptoError::invalid_key_material("x"), "invalid key material: x"},
      {CryptoError::ratchet_protocol("x"), "ratchet protocol error: x"},
      {CryptoError::too_many_skipped_messages(2000), "too many skipped messages (max 2000)"},
      {CryptoError::message_key_not_found(), "message key not found"},
      {CryptoError::password_hashing("x"), "password hashing failed: x"},
      {CryptoError::invalid_sender_certificate("x"), "invalid sender certificate: x"},
      {CryptoError::serialization("ratchet state too short"), "serialization error: ratchet state too short"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.to_string(), text);
}

TEST(X25519, Rfc7748AgreementAndLowOrderRefusal) {
  const auto alice = unhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const auto bob_pub = unhex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const SecretArray<32> a(std::span<const uint8_t, 32>(alice.data(), 32));
  // The public key is checked first, so a fault in the base point multiplication shows up apart
  // from one in the agreement.
  EXPECT_EQ(hex_encode(primitives::x25519::public_key(a)),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  auto shared = primitives::x25519::agree(a, std::span<const uint8_t, 32>(bob_pub.data(), 32));
  ASSERT_TRUE(shared);
  EXPECT_EQ(hex_encode(shared->span()), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");

  // Points of order 1, 2, 4 and 8, and their non-canonical twins.
  for (const char* low : {
           "0000000000000000000000000000000000000000000000000000000000000000",
           "0100000000000000000000000000000000000000000000000000000000000000",
           "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
           "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
           "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
           "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
           "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
       }) {
    const auto p = unhex(low);
    // With such a point the shared secret is zero whatever the private key is, so agree has to
    // report an error rather than return a value anyone could predict.
    auto r = primitives::x25519::agree(a, std::span<const uint8_t, 32>(p.data(), 32));
    ASSERT_FALSE(r) << low;
    EXPECT_EQ(r.error().kind(), CryptoError::Kind::InvalidKeyMaterial);
  }
}

TEST(AesGcm, RoundTripAndTamperRefused) {
  const auto key = filled<32>(0x11);
  const auto nonce = filled<12>(0x22);
  const std::string text = "attack at dawn";
  const std::span<const uint8_t> pt(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  auto ct = primitives::aes_gcm::encrypt(key, nonce, pt);
  ASSERT_TRUE(ct);
  // The ciphertext is as long as the text, with the 16-byte tag appended.
  ASSERT_EQ(ct->size(), text.size() + 16);
  auto back = primitives::aes_gcm::decrypt(key, nonce, *ct);
  ASSERT_TRUE(back);
  EXPECT_EQ(std::string(back->span().begin(), back->span().end()), text);
  // Flips one bit at each end: index 0 lies in the encrypted text, the last index in the tag.
  // Either change must make decryption fail.
  for (std::size_t i : {std::size_t{0}, ct->size() - 1}) {
    auto bad = *ct;
    bad[i] ^= 1;
    EXPECT_FALSE(primitives::aes_gcm::decrypt(key, nonce, bad));
  }
  // 15 bytes cannot hold even the tag, so this checks the length guard rather than the
  // authentication.
  EXPECT_FALSE(primitives::aes_gcm::decrypt(key, nonce, std::span<const uint8_t>(ct->data(), 15)));
}

TEST(Compression, RoundTripAcrossFramesAndRefusals) {
  const std::string a = "first frame ", b = "second frame";
  auto fa = compression::compress(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(a.data()), a.size()));
  auto fb = compression::compress(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(b.data()), b.size()));
  ASSERT_TRUE(fa && fb);
  // Two complete frames placed back to back must decompress to the joined text, not just to the
  // first frame.
  std::vector<uint8_t> both = *fa;
  both.insert(both.end(), fb->begin(), fb->end());
  auto out = compression::decompress(both);
  ASSERT_TRUE(out);
  EXPECT_EQ(std::string(out->span().begin(), out->span().end()), a + b);

  // Empty input still compresses to a real frame, which decompresses to nothing. A buffer with no
  // bytes at all holds no frame and is refused further down.
  auto empty = compression::compress({});
  ASSERT_TRUE(empty);
  auto empty_out = compression::decompress(*empty);
  ASSERT_TRUE(empty_out);
  EXPECT_TRUE(empty_out->empty());

  const std::vector<uint8_t> garbage = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_FALSE(compression::decompress(garbage));
  // The first frame is still whole here, so this also shows that its output is not returned when a
  // later frame is incomplete.
  EXPECT_FALSE(compression::decompress(std::span<const uint8_t>(both.data(), both.size() - 1)));  // truncated
  EXPECT_FALSE(compression::decompress({}));
}

TEST(Compression, OutputCapHoldsWithAndWithoutDeclaredSize) {
  const std::vector<uint8_t> input(1000, 'a');
  auto declared = compression::compress(input);
  ASSERT_TRUE(declared);
  // The cap is inclusive: 1000 bytes of output fit a cap of 1000 and are refused at 999.
  EXPECT_TRUE(compression::decompress(*declared, 1000));
  EXPECT_FALSE(compression::decompress(*declared, 999));

  // A streamed frame states no size; the cap must stop it all the same.
  std::vector<uint8_t> streamed(ZSTD_compressBound(input.size()) + 64);
  ZSTD_CCtx* c = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 0);
  ZSTD_inBuffer in{input.data(), input.size(), 0};
  ZSTD_outBuffer ob{streamed.data(), streamed.size(), 0};
  ASSERT_EQ(ZSTD_compressStream2(c, &ob, &in, ZSTD_e_end), 0u);
  ZSTD_freeCCtx(c);
  // Cut to the bytes written, since the zeros after them would be read as the start of another
  // frame.
  streamed.resize(ob.pos);
  // Guards the test itself: if the frame did state its size, the checks below would repeat the
  // earlier case.
  ASSERT_EQ(ZSTD_getFrameContentSize(streamed.data(), streamed.size()), ZSTD_CONTENTSIZE_UNKNOWN);
  EXPECT_TRUE(compression::decompress(streamed, 1000));
  EXPECT_FALSE(compression::decompress(streamed, 999));
}

TEST(Uuid, FreshIdsAreVersion4AndCanonicalFormIsChecked) {
  const std::string id = new_uuid_v4();
  // A new id is already in canonical form, so it must come back unchanged.
  ASSERT_EQ(canonical_uuid(id), id);
  // Index 14 is the first digit of the third group, after 8 digits, a hyphen, 4 digits and a
  // hyphen; it holds the version.
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(new_uuid_v4(), id);
  EXPECT_EQ(canonical_uuid("0F8FAD5B-D9CB-469F-A165-70867728950E"), "0f8fad5b-d9cb-469f-a165-70867728950e");
  // In order: empty, no hyphens, one digit short, a letter outside hex at the end, and a plus sign
  // where a hyphen belongs. The last two have the right length, so they get past the size check
  // and test the loop.
  for (const char* bad : {"", "0f8fad5bd9cb469fa16570867728950e", "0f8fad5b-d9cb-469f-a165-70867728950", "0f8fad5b-d9cb-469f-a165-70867728950g",
                          "0f8fad5b+d9cb-469f-a165-70867728950e"}) {
    EXPECT_FALSE(canonical_uuid(bad)) << bad;
  }
}

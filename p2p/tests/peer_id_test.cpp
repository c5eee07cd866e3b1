/*
 * Checks Ed25519 public keys in their protobuf form, peer ids built from them, and the base58
 * codec beneath the text form. Hex vectors become bytes through unhex, are parsed into a key or an
 * id, and are compared with what encoding gives back. An id takes one of two multihash forms:
 * identity, which carries the whole key protobuf so the key can be read back, and sha2-256, which
 * can only be matched against a key supplied separately.
 */
#include "zolv_p2p/peer_id.hpp"

#include <gtest/gtest.h>

#include <zolv_crypto/hex.hpp>
#include <zolv_crypto/random.hpp>

namespace zolv_p2p {
namespace {

// Dereferences the decode result unchecked, so pass only well-formed hex with an even number of
// digits; malformed text has to be part of a test's input some other way.
std::vector<uint8_t> unhex(std::string_view h) { return *zolv_crypto::hex_decode(h); }

// Key vectors published with the libp2p peer-id document.
constexpr std::string_view kEd25519PrivateProto =
    "080112407e0830617c4a7de83925dfb2694556b12936c477a0e1feb2e148ec9da60fee7d1ed1e8fae2c4a144b8be8fd4b47bf3d3b3"
    "4b871c3cacf6010f0e42d474fce27e";
constexpr std::string_view kEd25519PublicProto =
    "080112201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e";

TEST(PublicKey, SpecVectorKeyPairDerivesItsPublicKey) {
  const auto priv = unhex(kEd25519PrivateProto);
  // Four header bytes (08 01 for the key type, 12 40 for a 64-byte field) precede the 32-byte seed
  // and the 32-byte public key. The size must hold before the fixed-size span below reads from
  // offset 4.
  ASSERT_EQ(priv.size(), 4u + 64u);
  zolv_crypto::SecretArray<32> seed(std::span<const uint8_t, 32>(priv.data() + 4, 32));
  const auto kp = Keypair::from_seed(seed);
  EXPECT_EQ(kp.public_key().to_protobuf(), unhex(kEd25519PublicProto));

  const auto parsed = PublicKey::from_protobuf(unhex(kEd25519PublicProto));
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(*parsed, kp.public_key());

  const std::vector<uint8_t> msg = {'h', 'i'};
  const auto sig = kp.sign(msg);
  EXPECT_TRUE(parsed->verify(msg, sig));
  auto bad = sig;
  bad[0] ^= 1;
  EXPECT_FALSE(parsed->verify(msg, bad));
  // An Ed25519 signature is 64 bytes. The span carries its length only at run time, so verify has
  // to turn down a 63-byte one itself.
  EXPECT_FALSE(parsed->verify(msg, std::span(sig).first(63)));
}

TEST(PublicKey, RefusesOtherKeyTypesAndMalformedForms) {
  // The accepted form is exactly 36 bytes: 08 01 12 20, then the 32-byte key. Since an id is built
  // over these bytes, tolerating a second encoding would give one key several ids.
  const std::string_view cases[] = {
      "",
      "0801",
      "08011220" "1ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce2",   // 31 key bytes
      "08011221" "1ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e00",  // 33
      "08021221037777e994e452c21604f91de093ce415f5432f701dd8cd1a7a6fea0e630bfca99",   // secp256k1
      "12201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e0801",     // fields swapped
      "080112201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e00",   // trailing byte
  };
  for (auto h : cases) EXPECT_FALSE(PublicKey::from_protobuf(unhex(h)).has_value()) << h;
}

TEST(PeerId, ParsesTheTextFormsOfTheSpecification) {
  // identity multihash of an Ed25519 key
  const auto ed = PeerId::from_string("12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA");
  ASSERT_TRUE(ed.has_value()) << ed.error().message;
  EXPECT_EQ(ed->to_base58(), "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA");
  const auto key = ed->public_key();
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(PeerId::from_public_key(*key), *ed);
  EXPECT_TRUE(ed->matches(*key));

  // sha2-256 form, as base58 and as a CIDv1
  const auto qm = PeerId::from_string("QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N");
  ASSERT_TRUE(qm.has_value()) << qm.error().message;
  // Two header bytes, code 0x12 and length 0x20, plus the 32-byte digest.
  EXPECT_EQ(qm->to_bytes().size(), 34u);
  EXPECT_EQ(qm->to_base58(), "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N");
  // A digest cannot be turned back into the key, so this form has none to offer.
  EXPECT_FALSE(qm->public_key().has_value());
  const auto cid = PeerId::from_string("bafzbeie5745rpv2m6tjyuugywy4d5ewrqgqqhfnf445he3omzpjbx5xqxe");
  ASSERT_TRUE(cid.has_value()) << cid.error().message;
  EXPECT_EQ(cid->to_bytes()[0], kMultihashSha256);
}

TEST(PeerId, DerivedFromTheSpecKeyRoundTripsThroughText) {
  const auto key = *PublicKey::from_protobuf(unhex(kEd25519PublicProto));
  const auto id = PeerId::from_public_key(key);
  // identity multihash: code 0, length 36, then the key protobuf
  std::vector<uint8_t> expected = {0x00, 0x24};
  const auto proto = unhex(kEd25519PublicProto);
  expected.insert(expected.end(), proto.begin(), proto.end());
  EXPECT_EQ(id.to_bytes(), expected);
  // Ids of this form all start with the bytes 00 24 08 01 12 20, which fixes the leading base58
  // characters whatever the key.
  EXPECT_TRUE(id.to_base58().starts_with("12D3KooW"));
  const auto back = PeerId::from_string(id.to_base58());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, id);
  EXPECT_EQ(fmt::format("{}", id), id.to_base58());
}

TEST(PeerId, Sha256FormMatchesItsKey) {
  const auto key = *PublicKey::from_protobuf(unhex(kEd25519PublicProto));
  // sha2-256 of the key protobuf, computed independently of PeerId.
  std::array<uint8_t, 32> digest{};
  const auto proto = key.to_protobuf();
  crypto_hash_sha256(digest.data(), proto.data(), proto.size());
  std::vector<uint8_t> mh = {0x12, 0x20};
  mh.insert(mh.end(), digest.begin(), digest.end());
  const auto id = PeerId::from_bytes(mh);
  ASSERT_TRUE(id.has_value());
  EXPECT_TRUE(id->matches(key));
  zolv_crypto::DeterministicRandom rng(7);
  // Declared after rng, so it is destroyed first and never outlives the generator it was given.
  zolv_crypto::ScopedRandomSource scoped(rng);
  EXPECT_FALSE(id->matches(Keypair::generate().public_key()));
  // The line above tests a foreign key against the digest form; this one tests the identity form.
  EXPECT_FALSE(PeerId::from_public_key(Keypair::generate().public_key()).matches(key));
}

TEST(PeerId, RefusesOtherMultihashesAndBadText) {
  const std::string_view bytes_cases[] = {
      "",
      "00",                    // identity without length
      "0000",                  // empty identity digest
      "0002aa",                // length says 2, one byte follows
      "0001aabb",              // trailing byte
      "1120" "00000000000000000000000000000000000000000000000000000000000000",  // sha1 code
      "121f" "00000000000000000000000000000000000000000000000000000000000000",  // sha2-256 of 31 bytes
      "8000" ,                 // non-minimal code
  };
  for (auto h : bytes_cases) EXPECT_FALSE(PeerId::from_bytes(unhex(h)).has_value()) << h;

  std::vector<uint8_t> long_identity = {0x00, 43};
  // 2 + 43 = 45, so the declared length agrees with the data and the refusal cannot come from a
  // truncated or trailing byte.
  long_identity.resize(45, 0x01);
  EXPECT_FALSE(PeerId::from_bytes(long_identity).has_value());

  const std::string_view text_cases[] = {
      "",
      "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5S0",  // '0' is not base58
      "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SAA",  // one digit too many
      "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5",          // truncated
      "xyz",
      "bafybeigdyrzt5sfp7udm7hu76uh7y26nf3efuylqabf3oclgtqy55fbzdi",  // CID of another codec
      "bAFZ",
  };
  for (auto t : text_cases) EXPECT_FALSE(PeerId::from_string(t).has_value()) << t;
  // '1' is a valid base58 digit standing for a zero byte, so the alphabet check alone would let
  // this text through.
  EXPECT_FALSE(PeerId::from_string(std::string(300, '1')).has_value());
}

TEST(PeerId, RandomIdsDifferAndParse) {
  const auto a = PeerId::random();
  const auto b = PeerId::random();
  EXPECT_NE(a, b);
  EXPECT_TRUE(PeerId::from_bytes(a.to_bytes()).has_value());
  EXPECT_NE(std::hash<PeerId>{}(a), std::hash<PeerId>{}(b));
}

TEST(Base58, KnownValues) {
  struct Case {
    std::string_view hex;
    std::string_view text;
  };
  // Each leading zero byte becomes one '1', and the rest is a base-58 number: 0x61 is 97 = 1 * 58
  // + 39, giving digits '2' and 'g'. In 000001 the two zeros give "11" and the value 1 gives '2'.
  const Case cases[] = {
      {"", ""},
      {"00", "1"},
      {"0000", "11"},
      {"61", "2g"},
      {"626262", "a3gV"},
      {"000001", "112"},
      {"516b6fcd0f", "ABnLTmg"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base58_encode(unhex(c.hex)), c.text) << c.hex;
    EXPECT_EQ(base58_decode(c.text), unhex(c.hex)) << c.text;
  }
  // The alphabet leaves out '0' and 'l' because they are easily confused with other characters.
  EXPECT_FALSE(base58_decode("0").has_value());
  EXPECT_FALSE(base58_decode("l").has_value());
}

}  // namespace
}  // namespace zolv_p2p

#include <gtest/gtest.h>

#include <zolv_crypto/hex.hpp>
#include <zolv_p2p/peer_id.hpp>
#include <zolv_p2p/tls.hpp>

namespace {

using namespace zolv_p2p;

constexpr int64_t kNow = 1'800'000'000;

std::vector<uint8_t> unhex(std::string_view s) { return *zolv_crypto::hex_decode(s); }

// Certificates published with the peer-authentication handshake description.
const char* kVectorEd25519 =
    "308201ae30820156a0030201020204499602d2300a06082a8648ce3d040302302031123010060355040a13096c69627032702e696f310a3008"
    "06035504051301313020170d3735303130313133303030305a180f34303936303130313133303030305a302031123010060355040a13096c"
    "69627032702e696f310a300806035504051301313059301306072a8648ce3d020106082a8648ce3d030107034200040c901d423c831ca85e"
    "27c73c263ba132721bb9d7a84c4f0380b2a6756fd601331c8870234dec878504c174144fa4b14b66a651691606d8173e55bd37e381569ea3"
    "7c307a3078060a2b0601040183a25a0101046a3068042408011220a77f1d92fedb59dddaea5a1c4abd1ac2fbde7d7b879ed364501809923d"
    "7c11b90440d90d2769db992d5e6195dbb08e706b6651e024fda6cfb8846694a435519941cac215a8207792e42849cccc6cd8136c6e4bde92"
    "a58c5e08cfd4206eb5fe0bf909300a06082a8648ce3d0403020346003043021f50f6b6c52711a881778718238f650c9fb48943ae6ee6d284"
    "27dc6071ae55e702203625f116a7a454db9c56986c82a25682f7248ea1cb764d322ea983ed36a31b77";
const char* kVectorEcdsa =
    "308201f63082019da0030201020204499602d2300a06082a8648ce3d040302302031123010060355040a13096c69627032702e696f310a3008"
    "06035504051301313020170d3735303130313133303030305a180f34303936303130313133303030305a302031123010060355040a13096c"
    "69627032702e696f310a300806035504051301313059301306072a8648ce3d020106082a8648ce3d030107034200040c901d423c831ca85e"
    "27c73c263ba132721bb9d7a84c4f0380b2a6756fd601331c8870234dec878504c174144fa4b14b66a651691606d8173e55bd37e381569ea3"
    "81c23081bf3081bc060a2b0601040183a25a01010481ad3081aa045f0803125b3059301306072a8648ce3d020106082a8648ce3d03010703"
    "420004bf30511f909414ebdd3242178fd290f093a551cf75c973155de0bb5a96fedf6cb5d52da7563e794b512f66e60c7f55ba8a3acf3dd7"
    "2a801980d205e8a1ad29f2044730450220064ea8124774caf8f50e57f436aa62350ce652418c019df5d98a3ac666c9386a022100aa59d704"
    "a931b5f72fb9222cb6cc51f954d04a4e2e5450f8805fe8918f71eaae300a06082a8648ce3d04030203470030440220799395b0b6c1e940a7"
    "e4484705f610ab51ed376f19ff9d7c16757cfbf61b8d4302206205c03fbb0f95205c779be86581d3e31c01871ad5d1f3435bcf375cb0e508"
    "8a";
const char* kVectorInvalid =
    "308201f73082019da0030201020204499602d2300a06082a8648ce3d040302302031123010060355040a13096c69627032702e696f310a3008"
    "06035504051301313020170d3735303130313133303030305a180f34303936303130313133303030305a302031123010060355040a13096c"
    "69627032702e696f310a300806035504051301313059301306072a8648ce3d020106082a8648ce3d030107034200040c901d423c831ca85e"
    "27c73c263ba132721bb9d7a84c4f0380b2a6756fd601331c8870234dec878504c174144fa4b14b66a651691606d8173e55bd37e381569ea3"
    "81c23081bf3081bc060a2b0601040183a25a01010481ad3081aa045f0803125b3059301306072a8648ce3d020106082a8648ce3d03010703"
    "420004bf30511f909414ebdd3242178fd290f093a551cf75c973155de0bb5a96fedf6cb5d52da7563e794b512f66e60c7f55ba8a3acf3dd7"
    "2a801980d205e8a1ad29f204473045022100bb6e03577b7cc7a3cd1558df0da2b117dfdcc0399bc2504ebe7de6f65cade72802206de96e2a"
    "5be9b6202adba24ee0362e490641ac45c240db71fe955f2c5cf8df6e300a06082a8648ce3d0403020348003045022100e847f267f4371735"
    "8f850355bdcabbefb2cfbf8a3c043b203a14788a092fe8db022027c1d04a2d41fd6b57a7e8b3989e470325de4406e52e084e34a3fd56eef0"
    "d0df";

std::string peer_text(const tls::VerifiedPeer& p) { return PeerId::from_bytes(p.peer_id)->to_base58(); }

TEST(Libp2pTls, PublishedVectors) {
  auto ed = tls::verify_certificate(unhex(kVectorEd25519), kNow);
  ASSERT_TRUE(ed.has_value()) << ed.error();
  EXPECT_EQ(peer_text(*ed), "12D3KooWM6CgA9iBFZmcYAHA6A2qvbAxqfkmrYiRQuz3XEsk4Ksv");

  auto ec = tls::verify_certificate(unhex(kVectorEcdsa), kNow);
  ASSERT_TRUE(ec.has_value()) << ec.error();
  EXPECT_EQ(peer_text(*ec), "QmfXbAwNjJLXfesgztEHe8HwgVDCMMpZ9Eax1HYq6hn9uE");

  auto bad = tls::verify_certificate(unhex(kVectorInvalid), kNow);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "host key signature invalid");
}

TEST(Libp2pTls, CorruptedCopiesRefused) {
  const auto good = unhex(kVectorEd25519);
  const size_t sig_byte = good.size() - 5;  // inside the certificate's own signature
  const size_t spki_byte = 0xa0;            // inside the certificate key
  const size_t ext_sig_byte = 0x120;        // inside the host-key signature
  for (size_t at : {sig_byte, spki_byte, ext_sig_byte}) {
    auto copy = good;
    copy[at] ^= 0x01;
    EXPECT_FALSE(tls::verify_certificate(copy, kNow).has_value()) << "byte " << at;
  }
  auto truncated = good;
  truncated.resize(good.size() - 1);
  EXPECT_FALSE(tls::verify_certificate(truncated, kNow).has_value());
}

TEST(Libp2pTls, ValidityWindowChecked) {
  // The vectors are valid from 1975 to 4096.
  EXPECT_FALSE(tls::verify_certificate(unhex(kVectorEd25519), 100'000'000).has_value());
  EXPECT_TRUE(tls::verify_certificate(unhex(kVectorEd25519), kNow).has_value());
}

TEST(Libp2pTls, OwnCertificateRoundTrip) {
  auto key = Keypair::generate();
  auto cert = tls::CertifiedKey::generate(key.secret(), kNow);
  ASSERT_TRUE(cert.has_value()) << cert.error();
  auto v = tls::verify_certificate((*cert)->certificate_der(), kNow);
  ASSERT_TRUE(v.has_value()) << v.error();
  EXPECT_EQ(*PeerId::from_bytes(v->peer_id), key.peer_id());
  EXPECT_EQ(v->public_key, key.public_key().to_protobuf());
  // Valid from an hour back (clock skew), not before.
  EXPECT_TRUE(tls::verify_certificate((*cert)->certificate_der(), kNow - 3000).has_value());
  EXPECT_FALSE(tls::verify_certificate((*cert)->certificate_der(), kNow - 4000).has_value());
}

TEST(Libp2pTls, SignedKeyCodec) {
  tls::SignedKey k{{1, 2, 3}, std::vector<uint8_t>(200, 7)};
  auto der = tls::encode_signed_key(k);
  auto back = tls::decode_signed_key(der);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->public_key, k.public_key);
  EXPECT_EQ(back->signature, k.signature);

  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  std::vector<Case> refused = {
      {"empty", {}},
      {"not a sequence", {0x04, 0x00}},
      {"one field", {0x30, 0x02, 0x04, 0x00}},
      {"three fields", {0x30, 0x06, 0x04, 0x00, 0x04, 0x00, 0x04, 0x00}},
      {"wrong inner tag", {0x30, 0x04, 0x02, 0x00, 0x04, 0x00}},
      {"length past end", {0x30, 0x05, 0x04, 0x00, 0x04, 0x00}},
      {"trailing byte", {0x30, 0x04, 0x04, 0x00, 0x04, 0x00, 0x00}},
      {"non-minimal length", {0x30, 0x81, 0x04, 0x04, 0x00, 0x04, 0x00}},
      {"indefinite length", {0x30, 0x80, 0x04, 0x00, 0x04, 0x00, 0x00, 0x00}},
  };
  for (const auto& c : refused) EXPECT_FALSE(tls::decode_signed_key(c.bytes).has_value()) << c.name;
}

}  // namespace

/*
 * Checks that a sender certificate travels encrypted to one recipient while the payload beside it
 * stays readable. Several tests seal a generated certificate, alter one part and expect unsealing
 * to refuse it with a particular error. Sealing accepts a certificate with a wrong signature or a
 * past expiry, so those refusals are up to unsealing. For malformed certificate bytes, seal_raw
 * repeats the encryption by hand.
 */
#include <gtest/gtest.h>

#include "test_util.hpp"
#include "zolv_crypto/clock.hpp"
#include "zolv_crypto/primitives.hpp"
#include "zolv_crypto/sealed_sender.hpp"

using namespace zolv_crypto;
using namespace zolv_crypto::sealed_sender;
using namespace zolv_test;
namespace prim = zolv_crypto::primitives;

namespace {

// The signed bytes are the identity key followed by the verifying key, 64 in all. The certificate
// carries the identity from 0x55 in every case, so another signed_identity yields a signature that
// does not match. Fixed seeds and deterministic Ed25519 signatures make equal arguments give equal
// certificates, which the round trip test relies on.
SenderCertificate make_cert(uint64_t expires, const std::array<uint8_t, 32>& signed_identity) {
  const auto signer = prim::ed25519::SigningKey::from_seed(filled<32>(0x09));
  SenderCertificate c;
  c.identity_key = prim::x25519::public_key(secret_of(0x55));
  c.signing_public_key = signer.verifying_key();
  std::array<uint8_t, 64> msg{};
  std::copy(signed_identity.begin(), signed_identity.end(), msg.begin());
  std::copy(c.signing_public_key.begin(), c.signing_public_key.end(), msg.begin() + 32);
  c.signature = signer.sign(msg);
  c.expires = expires;
  return c;
}

SenderCertificate make_cert(uint64_t expires = kNeverExpires) {
  return make_cert(expires, prim::x25519::public_key(secret_of(0x55)));
}

struct Fixture {
  // Members are initialized in declaration order, so the secret has to stay above the public key
  // derived from it.
  SecretArray<32> recipient = secret_of(0x77);
  std::array<uint8_t, 32> recipient_public = prim::x25519::public_key(recipient);
};

// Encrypts raw certificate bytes the way sealing does, for certificates sealing would not write.
SealedSenderMessage seal_raw(std::span<const uint8_t> cert_bytes, const std::array<uint8_t, 32>& recipient_public) {
  auto eph = secret_of(0x66);
  SealedSenderMessage m;
  m.ephemeral_public = prim::x25519::public_key(eph);
  // The agreement, the absent salt and kInfo have to match what unsealing does. Otherwise
  // decryption would fail and the certificate checks would not be reached.
  auto dh = prim::x25519::agree(eph, recipient_public);
  auto key = prim::hkdf::derive_key_256(std::nullopt, dh->span(), kInfo);
  m.nonce = filled<12>(0x88);
  m.encrypted_certificate = *prim::aes_gcm::encrypt(key->span(), m.nonce, cert_bytes);
  return m;
}

}  // namespace

TEST(SealedSender, RoundTripCarriesPayloadInTheClear) {
  Fixture f;
  const std::vector<uint8_t> payload = {1, 2, 3, 250};
  auto sealed = seal(make_cert(), f.recipient_public, payload);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->payload, payload);
  EXPECT_EQ(sealed->encrypted_certificate.size(), kEncryptedCertificateSize);
  auto opened = unseal(f.recipient, *sealed);
  ASSERT_TRUE(opened) << opened.error().to_string();
  EXPECT_EQ(opened->certificate, make_cert());
  EXPECT_EQ(opened->payload, payload);
}

TEST(SealedSender, TwoSealsDiffer) {
  Fixture f;
  auto a = seal(make_cert(), f.recipient_public, {7});
  auto b = seal(make_cert(), f.recipient_public, {7});
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->ephemeral_public, b->ephemeral_public);
  EXPECT_NE(a->nonce, b->nonce);
  EXPECT_NE(a->encrypted_certificate, b->encrypted_certificate);
}

TEST(SealedSender, WrongSecretOrAlteredPartsFailDecryption) {
  Fixture f;
  auto sealed = seal(make_cert(), f.recipient_public, {7});
  ASSERT_TRUE(sealed);
  EXPECT_EQ(unseal(secret_of(0x78), *sealed).error(), CryptoError::decryption_failed());
  auto bad_nonce = *sealed;
  bad_nonce.nonce[0] ^= 1;
  EXPECT_EQ(unseal(f.recipient, bad_nonce).error(), CryptoError::decryption_failed());
  auto bad_eph = *sealed;
  // An altered ephemeral key leads to another shared secret. The test requires only a failure
  // here, not a particular kind.
  bad_eph.ephemeral_public[5] ^= 1;
  EXPECT_FALSE(unseal(f.recipient, bad_eph));
  auto low_order = *sealed;
  low_order.ephemeral_public.fill(0);
  EXPECT_EQ(unseal(f.recipient, low_order).error().kind(), CryptoError::Kind::InvalidKeyMaterial);
  EXPECT_EQ(seal(make_cert(), filled<32>(0), {}).error().kind(), CryptoError::Kind::InvalidKeyMaterial);
}

TEST(SealedSender, Expiry) {
  Fixture f;
  // Expiry is compared in whole seconds: 1'700'000'000'500 ms counts as 1'700'000'000 s, so an
  // expiry equal to that still passes and one second less fails. An expiry of zero is accepted
  // too, rather than counting as long past.
  ManualClock clock(1'700'000'000'500);
  ScopedClock scope(clock);
  const int64_t now = 1'700'000'000;
  struct Case {
    uint64_t expires;
    bool accepted;
  };
  for (const Case c : {Case{0, true}, Case{uint64_t(now - 1), false}, Case{uint64_t(now), true},
                       Case{kNeverExpires, true}}) {
    auto sealed = seal(make_cert(c.expires), f.recipient_public, {});
    ASSERT_TRUE(sealed);
    auto r = unseal(f.recipient, *sealed);
    EXPECT_EQ(r.has_value(), c.accepted) << c.expires;
    if (!c.accepted) {
      EXPECT_EQ(r.error().to_string(), "invalid sender certificate: sender certificate has expired");
    }
  }
  // With the clock at -5 s, an expiry of 1 must still pass. Converted straight to unsigned, -5
  // would become a huge number and the certificate would look expired.
  ManualClock before_1970(-5000);
  ScopedClock scope2(before_1970);
  auto sealed = seal(make_cert(1), f.recipient_public, {});
  EXPECT_TRUE(unseal(f.recipient, *sealed));
}

TEST(SealedSender, CertificateChecks) {
  Fixture f;
  // Signature over a different identity key.
  auto forged = seal(make_cert(kNeverExpires, filled<32>(0x01)), f.recipient_public, {});
  ASSERT_TRUE(forged);
  EXPECT_EQ(unseal(f.recipient, *forged).error(), CryptoError::signature_verification());

  // Verifying key bytes that are no curve point: refused before the signature is looked at.
  auto bytes = make_cert().to_bytes();
  const auto not_a_point = unhex("0200000000000000000000000000000000000000000000000000000000000000");
  ASSERT_FALSE(prim::ed25519::is_valid_point(std::span<const uint8_t, 32>(not_a_point.data(), 32)));
  // Bytes 32 to 63 hold the verifying key; the signature after it is left as it was.
  std::copy(not_a_point.begin(), not_a_point.end(), bytes.begin() + 32);
  auto bad_point = unseal(f.recipient, seal_raw(bytes, f.recipient_public));
  ASSERT_FALSE(bad_point);
  EXPECT_EQ(bad_point.error().to_string(), "invalid sender certificate: invalid verifying key");

  const auto good = make_cert().to_bytes();
  auto short_cert = unseal(f.recipient, seal_raw(std::span<const uint8_t>(good.data(), 135), f.recipient_public));
  ASSERT_FALSE(short_cert);
  EXPECT_EQ(short_cert.error().to_string(), "invalid sender certificate: expected 136 bytes, got 135");
}

TEST(SealedSender, CertificateByteForm) {
  auto c = make_cert(0x0102030405060708ULL);
  auto b = c.to_bytes();
  // The expiry fills the last eight bytes, 128 to 135, with the low byte first, so 0x08 leads and
  // 0x01 ends.
  EXPECT_EQ(b[128], 0x08);
  EXPECT_EQ(b[135], 0x01);
  auto back = SenderCertificate::from_bytes(b);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, c);
}

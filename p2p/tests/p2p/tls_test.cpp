/*
 * Checks the verification that ties a TLS certificate to a peer's host key. Fixed certificates,
 * corrupted copies of one, and certificates generated by the library go through
 * verify_certificate(), and the codec for the signed key inside the extension is tested by itself.
 * For shapes the library wouldn't produce, make_certificate() builds certificates with GnuTLS and
 * libsodium and, where asked, patches and re-signs the DER using the small length and element
 * helpers. The verification time is passed in as an argument, so results don't depend on the
 * clock.
 */
#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <sodium.h>

#include <gtest/gtest.h>

#include <zolv_crypto/hex.hpp>
#include <zolv_p2p/peer_id.hpp>
#include <zolv_p2p/tls.hpp>

namespace {

using namespace zolv_p2p;

// Seconds since the epoch. The certificates made by make_certificate() are dated around this
// value, so changing it moves both together.
constexpr int64_t kNow = 1'800'000'000;

// Dereferences the result unchecked, so the input must be valid hex.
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
  // The two ids look different because a short Ed25519 key is embedded in the peer id itself,
  // while the longer ECDSA key is replaced by its SHA-256 hash.
  EXPECT_EQ(peer_text(*ec), "QmfXbAwNjJLXfesgztEHe8HwgVDCMMpZ9Eax1HYq6hn9uE");

  auto bad = tls::verify_certificate(unhex(kVectorInvalid), kNow);
  ASSERT_FALSE(bad.has_value());
  // The exact text matters: it shows that the certificate was read and failed at the host key's
  // signature, not at some earlier step.
  EXPECT_EQ(bad.error(), "host key signature invalid");
}

TEST(Libp2pTls, CorruptedCopiesRefused) {
  // The offsets below fit this one certificate and have to be worked out again if it is replaced.
  const auto good = unhex(kVectorEd25519);
  const size_t sig_byte = good.size() - 5;  // inside the certificate's own signature
  const size_t spki_byte = 0xa0;            // inside the certificate key
  const size_t ext_sig_byte = 0x120;        // inside the host-key signature
  for (size_t at : {sig_byte, spki_byte, ext_sig_byte}) {
    auto copy = good;
    // Flips a single bit in a fresh copy, so the length stays the same and each copy carries just
    // one fault.
    copy[at] ^= 0x01;
    EXPECT_FALSE(tls::verify_certificate(copy, kNow).has_value()) << "byte " << at;
  }
  auto truncated = good;
  // One byte short, so the outer length promises more than the buffer holds.
  truncated.resize(good.size() - 1);
  EXPECT_FALSE(tls::verify_certificate(truncated, kNow).has_value());
}

TEST(Libp2pTls, ValidityWindowChecked) {
  // The vectors are valid from 1975 to 4096.
  EXPECT_FALSE(tls::verify_certificate(unhex(kVectorEd25519), 100'000'000).has_value());
  // The same bytes pass at kNow, so the refusal above is due to the time alone: 100'000'000
  // seconds is only a little over three years after 1970.
  EXPECT_TRUE(tls::verify_certificate(unhex(kVectorEd25519), kNow).has_value());
}

TEST(Libp2pTls, OwnCertificateRoundTrip) {
  auto key = Keypair::generate();
  auto cert = tls::CertifiedKey::generate(key.secret(), kNow);
  ASSERT_TRUE(cert.has_value()) << cert.error();
  auto v = tls::verify_certificate((*cert)->certificate_der(), kNow);
  ASSERT_TRUE(v.has_value()) << v.error();
  // The identity read back out of the certificate has to be that of the key which went in; the
  // public key is compared in its protobuf form, not as raw bytes.
  EXPECT_EQ(*PeerId::from_bytes(v->peer_id), key.peer_id());
  EXPECT_EQ(v->public_key, key.public_key().to_protobuf());
  // Valid from an hour back (clock skew), not before.
  EXPECT_TRUE(tls::verify_certificate((*cert)->certificate_der(), kNow - 3000).has_value());
  // 3000 s back lies within the hour and 4000 s back beyond it, so the pair brackets the 3600 s
  // allowance.
  EXPECT_FALSE(tls::verify_certificate((*cert)->certificate_der(), kNow - 4000).has_value());
}

TEST(Libp2pTls, SignedKeyCodec) {
  // The two fields cover both DER length forms: 3 bytes take the short form 03, while 200 is above
  // 127 and needs the long form 81 c8.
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
  // From "one field" on, the entries are variations of 30 04 04 00 04 00, a sequence of two empty
  // octet strings. The non-minimal one spells its length as 81 04 where 04 would do, which BER
  // permits and DER forbids.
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

// ---- certificates shaped to test the checks ----

// DER length bytes.
std::vector<uint8_t> der_length(size_t n) {
  // Below 128 the length is its own single byte. Above that, a first byte of 0x80 plus the count
  // precedes the length, highest byte first: 300 is 0x012c and becomes 82 01 2c.
  if (n < 0x80) return {static_cast<uint8_t>(n)};
  std::vector<uint8_t> out;
  for (size_t v = n; v > 0; v >>= 8) out.insert(out.begin(), static_cast<uint8_t>(v));
  out.insert(out.begin(), static_cast<uint8_t>(0x80 | out.size()));
  return out;
}

// One DER element at `at`: its whole extent [at, end) and where its content starts.
struct Element {
  size_t content;
  size_t end;
};
// Expects a one-byte tag and complete DER, as `end` is worked out from the length bytes alone. For
// 30 82 01 2c at offset 0, the low bits of 82 say two length bytes follow, so len is 300, content
// 4 and end 304.
Element element_at(const std::vector<uint8_t>& d, size_t at) {
  size_t len = d.at(at + 1);
  size_t content = at + 2;
  if (len & 0x80) {
    const size_t n = len & 0x7f;
    len = 0;
    for (size_t i = 0; i < n; ++i) len = (len << 8) | d.at(at + 2 + i);
    content += n;
  }
  return {content, content + len};
}

// A certificate like our own, plus extensions (oid, critical) that carry the same host-key
// bytes; `rename` patches the last OID byte of each extra extension to `rename_to` and re-signs.
struct CertSpec {
  std::vector<std::pair<std::string, bool>> extra;
  std::optional<uint8_t> rename_to;
};

// Makes a self-signed certificate over a new P-256 key, with the host key vouching for that key in
// the extension. With rename_to set, the finished DER is taken apart, patched, signed again with
// the same key and put back together. An empty spec gives a plain certificate that should verify.
std::vector<uint8_t> make_certificate(const Keypair& host, const CertSpec& spec) {
  gnutls_x509_privkey_t key;
  gnutls_x509_privkey_init(&key);
  gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
  gnutls_privkey_t priv;
  gnutls_privkey_init(&priv);
  gnutls_privkey_import_x509(priv, key, 0);
  gnutls_pubkey_t pub;
  gnutls_pubkey_init(&pub);
  gnutls_pubkey_import_privkey(pub, priv, 0, 0);
  gnutls_datum_t spki{};
  gnutls_pubkey_export2(pub, GNUTLS_X509_FMT_DER, &spki);
  // The host key signs the prefix followed by the certificate's public key in DER. That ties the
  // two keys together: the extension wouldn't verify inside a certificate with another key.
  std::vector<uint8_t> msg(tls::kSignaturePrefix.begin(), tls::kSignaturePrefix.end());
  msg.insert(msg.end(), spki.data, spki.data + spki.size);
  // GnuTLS allocated this buffer, so it goes back through gnutls_free, after its bytes have been
  // copied.
  gnutls_free(spki.data);
  tls::SignedKey sk;
  sk.public_key = host.public_key().to_protobuf();
  // libsodium writes a signature of fixed size straight into this buffer, so the room must exist
  // beforehand and the length output can be passed as null.
  sk.signature.resize(crypto_sign_BYTES);
  crypto_sign_detached(sk.signature.data(), nullptr, msg.data(), msg.size(), host.secret().data());
  const auto ext = tls::encode_signed_key(sk);

  gnutls_x509_crt_t crt;
  gnutls_x509_crt_init(&crt);
  const uint8_t serial[] = {0x01, 0x02};
  gnutls_x509_crt_set_version(crt, 3);
  gnutls_x509_crt_set_serial(crt, serial, sizeof serial);
  // An hour either side of kNow, so a refusal at kNow isn't caused by the dates.
  gnutls_x509_crt_set_activation_time(crt, kNow - 3600);
  gnutls_x509_crt_set_expiration_time(crt, kNow + 3600);
  gnutls_x509_crt_set_key(crt, key);
  // The last argument marks the extension critical. The extras below reuse the same value bytes,
  // so once renamed they are complete host-key extensions too.
  EXPECT_EQ(gnutls_x509_crt_set_extension_by_oid(crt, tls::kSignedKeyOid, ext.data(), ext.size(), 1), 0);
  for (auto& [oid, critical] : spec.extra)
    EXPECT_EQ(gnutls_x509_crt_set_extension_by_oid(crt, oid.c_str(), ext.data(), ext.size(), critical ? 1 : 0), 0);
  // Subject and issuer are the same object, which makes it self-signed. It comes after all the
  // setters because the signature covers what they set.
  gnutls_x509_crt_privkey_sign(crt, crt, priv, GNUTLS_DIG_SHA256, 0);
  gnutls_datum_t der{};
  gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &der);
  std::vector<uint8_t> out(der.data, der.data + der.size);
  gnutls_free(der.data);
  gnutls_x509_crt_deinit(crt);

  if (spec.rename_to) {
    // Certificate ::= SEQUENCE { tbs, signatureAlgorithm, signatureValue }
    const auto outer = element_at(out, 0);
    const auto tbs = element_at(out, outer.content);
    const auto alg = element_at(out, tbs.end);
    // Starts at the outer content and so includes the tag and length of the inner element, since
    // the signature is taken over the whole encoded element and not just its content.
    std::vector<uint8_t> tbs_bytes(out.begin() + outer.content, out.begin() + tbs.end);
    std::vector<uint8_t> alg_bytes(out.begin() + tbs.end, out.begin() + alg.end);
    for (auto& [oid, critical] : spec.extra) {
      // The last arc of these OIDs is one byte: find "06 len ... last" and patch "last".
      const std::string_view base = "1.3.6.1.4.1.53594.1.";
      EXPECT_EQ(oid.rfind(base, 0), 0u);
      // Works only for a last arc below 128, which DER stores in a single byte.
      const auto last = static_cast<uint8_t>(std::stoi(oid.substr(base.size())));
      // The arc 53594 in base 128 is 3, 34, 90; with the continuation bit on all but the last that
      // gives 83 a2 5a. With the other arcs the OID takes ten bytes, hence 06 0a in front.
      const std::vector<uint8_t> pattern = {0x06, 0x0a, 0x2b, 0x06, 0x01, 0x04, 0x01, 0x83, 0xa2, 0x5a, 0x01, last};
      auto at = std::search(tbs_bytes.begin(), tbs_bytes.end(), pattern.begin(), pattern.end());
      EXPECT_NE(at, tbs_bytes.end());
      // One byte replaces another, so none of the enclosing lengths has to change.
      if (at != tbs_bytes.end()) *(at + pattern.size() - 1) = *spec.rename_to;
    }
    // The datum only points into tbs_bytes, so the patching has to be finished by now; the old
    // signature no longer fits the changed bytes.
    gnutls_datum_t data{tbs_bytes.data(), static_cast<unsigned>(tbs_bytes.size())};
    gnutls_datum_t sig{};
    EXPECT_EQ(gnutls_privkey_sign_data(priv, GNUTLS_DIG_SHA256, 0, &data, &sig), 0);
    // The signature is wrapped as a bit string, whose content begins with a count of unused bits,
    // here 0. That byte belongs to the length: a 71-byte signature gives 03 48 00 and then the
    // signature.
    std::vector<uint8_t> bits = {0x03};
    auto bl = der_length(sig.size + 1);
    bits.insert(bits.end(), bl.begin(), bl.end());
    bits.push_back(0x00);
    bits.insert(bits.end(), sig.data, sig.data + sig.size);
    gnutls_free(sig.data);
    std::vector<uint8_t> body = tbs_bytes;
    body.insert(body.end(), alg_bytes.begin(), alg_bytes.end());
    body.insert(body.end(), bits.begin(), bits.end());
    out = {0x30};
    // The outer length is computed afresh because a DER-encoded ECDSA signature varies in size
    // from one signing to the next.
    auto ol = der_length(body.size());
    out.insert(out.end(), ol.begin(), ol.end());
    out.insert(out.end(), body.begin(), body.end());
  }
  // priv was imported with no flags and so refers to key without copying it; key must therefore be
  // released after priv. Both had to live until here for the second signing.
  gnutls_pubkey_deinit(pub);
  gnutls_privkey_deinit(priv);
  gnutls_x509_privkey_deinit(key);
  return out;
}

TEST(Libp2pTls, ExtensionsOtherThanTheHostKey) {
  const auto host = Keypair::generate();
  // Built the same way without surprises, the certificate passes (the helper is sound).
  auto plain = tls::verify_certificate(make_certificate(host, {}), kNow);
  ASSERT_TRUE(plain.has_value()) << plain.error();
  EXPECT_EQ(*PeerId::from_bytes(plain->peer_id), host.peer_id());

  // An unknown extension is fine unless it is critical.
  EXPECT_TRUE(tls::verify_certificate(make_certificate(host, {{{"1.3.6.1.4.1.53594.1.7", false}}}), kNow));
  // Same OID and bytes as in the accepted case, with only the critical flag changed, so the flag
  // alone causes the refusal.
  auto critical = tls::verify_certificate(make_certificate(host, {{{"1.3.6.1.4.1.53594.1.7", true}}}), kNow);
  ASSERT_FALSE(critical.has_value());
  EXPECT_EQ(critical.error(), "certificate: unknown critical extension 1.3.6.1.4.1.53594.1.7");

  // The host-key extension twice (a second one renamed into it after signing, then re-signed).
  // GnuTLS already refuses duplicate extensions while reading; our own check stands behind it.
  auto twice = tls::verify_certificate(make_certificate(host, {{{"1.3.6.1.4.1.53594.1.9", true}}, uint8_t{0x01}}), kNow);
  EXPECT_FALSE(twice.has_value());
  if (!twice) {
    // Either layer may be the one to refuse, so the check accepts our own message or one that
    // starts with "certificate".
    const bool ours = twice.error() == "certificate: host key extension repeated";
    const bool parser = twice.error().find("certificate") == 0;  // refused while reading it
    EXPECT_TRUE(ours || parser) << twice.error();
  }
}

TEST(Libp2pTls, ExactlyOneCertificate) {
  const auto host = Keypair::generate();
  const auto one = make_certificate(host, {});
  const auto other = make_certificate(Keypair::generate(), {});
  // The list holds views and not copies, so `one` and `other` have to outlive it.
  std::vector<std::span<const uint8_t>> list{one};
  EXPECT_TRUE(tls::verify_certificate_list(list, kNow).has_value());
  // This one is also well formed, only for a different host key, so the refusal is about the
  // number of certificates and not their content.
  list.push_back(other);
  auto chain = tls::verify_certificate_list(list, kNow);
  ASSERT_FALSE(chain.has_value());
  EXPECT_EQ(chain.error(), "peer must present exactly one certificate");
  // No certificate at all is refused as well, which leaves exactly one as the accepted count.
  list.clear();
  EXPECT_FALSE(tls::verify_certificate_list(list, kNow).has_value());
}

}  // namespace

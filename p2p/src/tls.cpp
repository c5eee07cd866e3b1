/*
 * Binds a long-lived host key to a short-lived TLS key through a self-signed certificate, and
 * checks such certificates from peers. The host key signs a fixed prefix plus the certificate's
 * public key, and that signature travels with the host key in one extension.
 * CertifiedKey::generate builds this and loads it into GnuTLS credentials; verify_certificate
 * takes it apart in the reverse direction and derives the peer id from the host key. Both
 * directions share signed_message and the DER helpers, so a change to the signed bytes or the
 * extension layout must keep the two in step.
 */
#include "zolv_p2p/tls.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

#include <gnutls/abstract.h>
#include <gnutls/x509.h>
#include <sodium.h>

#include <zolv_crypto/random.hpp>

namespace zolv_p2p::tls {
namespace {

// Minimal DER reader: low tag numbers only, definite minimal lengths.
struct Tlv {
  uint8_t tag = 0;
  std::span<const uint8_t> content;
  std::span<const uint8_t> whole;  // tag, length and content
};

// Takes one element off the front of `in` and advances `in` past it; on failure `in` is left as it
// was. The result only views the caller's buffer, which must outlive it.
std::optional<Tlv> read_tlv(std::span<const uint8_t>& in) {
  if (in.size() < 2) return std::nullopt;
  uint8_t tag = in[0];
  if ((tag & 0x1f) == 0x1f) return std::nullopt;
  size_t pos = 1;
  uint8_t first = in[pos++];
  size_t len = 0;
  if (first < 0x80) {
    len = first;
  } else {
    size_t n = first & 0x7f;
    // In the long form the low seven bits count the length bytes, so 0x82 0x01 0x00 means 256. A
    // count of 0 is the indefinite form, and the cap of four keeps the length within 32 bits.
    if (n == 0 || n > 4 || in.size() < pos + n) return std::nullopt;
    if (in[pos] == 0) return std::nullopt;  // not minimal
    for (size_t i = 0; i < n; ++i) len = (len << 8) | in[pos++];
    if (len < 0x80) return std::nullopt;  // should have used the short form
  }
  // The checks above keep `pos` within the input, so this subtraction cannot wrap.
  if (in.size() - pos < len) return std::nullopt;
  Tlv t{tag, in.subspan(pos, len), in.subspan(0, pos + len)};
  in = in.subspan(pos + len);
  return t;
}

// Appends one element with the shortest length form, as read_tlv demands. The length bytes are
// collected lowest first and written in reverse: 300 bytes of content (0x12c) give 0x82 0x01 0x2c.
// The buffer fits lengths below 2^32.
void put_tlv(std::vector<uint8_t>& out, uint8_t tag, std::span<const uint8_t> content) {
  out.push_back(tag);
  size_t len = content.size();
  if (len < 0x80) {
    out.push_back(static_cast<uint8_t>(len));
  } else {
    uint8_t buf[4];
    int n = 0;
    for (size_t v = len; v > 0; v >>= 8) buf[n++] = static_cast<uint8_t>(v & 0xff);
    out.push_back(static_cast<uint8_t>(0x80 | n));
    while (n > 0) out.push_back(buf[--n]);
  }
  out.insert(out.end(), content.begin(), content.end());
}

// Owns one GnuTLS object and frees it on every return path, which is what lets the functions below
// return early on errors. Copying is disabled because two owners would free the same object twice.
// The init calls fill `h` directly; while it is null nothing is freed.
template <typename T, void (*Free)(T)>
struct Handle {
  T h = nullptr;
  Handle() = default;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (h) Free(h);
  }
};
using Crt = Handle<gnutls_x509_crt_t, gnutls_x509_crt_deinit>;
using Pubkey = Handle<gnutls_pubkey_t, gnutls_pubkey_deinit>;
using Privkey = Handle<gnutls_privkey_t, gnutls_privkey_deinit>;
using X509Key = Handle<gnutls_x509_privkey_t, gnutls_x509_privkey_deinit>;

// Lends the bytes to GnuTLS without copying, so the span's buffer must stay alive while the datum
// is used. The cast is there because gnutls_datum_t has no const pointer.
gnutls_datum_t datum(std::span<const uint8_t> s) {
  return gnutls_datum_t{const_cast<unsigned char*>(s.data()), static_cast<unsigned>(s.size())};
}

std::string gnutls_text(const char* what, int rc) { return std::string(what) + ": " + gnutls_strerror(rc); }

// Builds the bytes the host key signs: the fixed prefix followed by the DER public key. Signing
// and verifying both go through here, since one differing byte would make the signature fail.
std::vector<uint8_t> signed_message(std::span<const uint8_t> spki) {
  std::vector<uint8_t> msg(kSignaturePrefix.begin(), kSignaturePrefix.end());
  msg.insert(msg.end(), spki.begin(), spki.end());
  return msg;
}

// Pulls the to-be-signed part and the SubjectPublicKeyInfo out of a certificate.
struct CertParts {
  std::span<const uint8_t> tbs;
  std::span<const uint8_t> spki;
};

// Walks the certificate's fields by position to reach two views into `der`. Both are returned with
// tag and length, because the signatures cover those header bytes too. Bytes after the outer
// sequence are refused.
std::optional<CertParts> split_certificate(std::span<const uint8_t> der) {
  auto in = der;
  auto cert = read_tlv(in);
  if (!cert || cert->tag != 0x30 || !in.empty()) return std::nullopt;
  auto body = cert->content;
  auto tbs = read_tlv(body);
  if (!tbs || tbs->tag != 0x30) return std::nullopt;
  auto fields = tbs->content;
  auto f = read_tlv(fields);
  // The version is optional in DER; when it is absent, `f` already holds the serial number and no
  // further element is read.
  if (f && f->tag == 0xa0) f = read_tlv(fields);  // version
  if (!f || f->tag != 0x02) return std::nullopt;  // serial
  for (int i = 0; i < 4; ++i) {                   // signature, issuer, validity, subject
    f = read_tlv(fields);
    if (!f || f->tag != 0x30) return std::nullopt;
  }
  auto spki = read_tlv(fields);
  if (!spki || spki->tag != 0x30) return std::nullopt;
  return CertParts{tbs->whole, spki->whole};
}

// Ed25519 keys are raw bytes checked by libsodium, while ECDSA keys are a DER public key that
// GnuTLS imports and checks with SHA-256. Other key types may decode but are refused here.
std::expected<void, std::string> verify_host_signature(const HostPublicKey& key,
                                                       std::span<const uint8_t> message,
                                                       std::span<const uint8_t> signature) {
  switch (key.type) {
    case KeyType::Ed25519:
      if (key.data.size() != crypto_sign_PUBLICKEYBYTES) return std::unexpected("bad Ed25519 key length");
      // The length is tested first because libsodium takes no signature length and reads a fixed
      // 64 bytes.
      if (signature.size() != crypto_sign_BYTES ||
          crypto_sign_verify_detached(signature.data(), message.data(), message.size(), key.data.data()) != 0)
        return std::unexpected("host key signature invalid");
      return {};
    case KeyType::Ecdsa: {
      Pubkey pub;
      if (gnutls_pubkey_init(&pub.h) < 0) return std::unexpected("out of memory");
      auto d = datum(key.data);
      if (gnutls_pubkey_import(pub.h, &d, GNUTLS_X509_FMT_DER) < 0)
        return std::unexpected("bad ECDSA host key");
      auto m = datum(message);
      auto s = datum(signature);
      if (gnutls_pubkey_verify_data2(pub.h, GNUTLS_SIGN_ECDSA_SHA256, 0, &m, &s) < 0)
        return std::unexpected("host key signature invalid");
      return {};
    }
    default:
      return std::unexpected("unsupported host key type");
  }
}

}  // namespace

// Wraps two octet strings in a sequence, the key before the signature; decode_signed_key tells
// them apart by that order alone.
std::vector<uint8_t> encode_signed_key(const SignedKey& key) {
  std::vector<uint8_t> inner;
  put_tlv(inner, 0x04, key.public_key);
  put_tlv(inner, 0x04, key.signature);
  std::vector<uint8_t> out;
  put_tlv(out, 0x30, inner);
  return out;
}

std::expected<SignedKey, std::string> decode_signed_key(std::span<const uint8_t> der) {
  auto in = der;
  auto seq = read_tlv(in);
  if (!seq || seq->tag != 0x30 || !in.empty()) return std::unexpected("signed key: not a DER sequence");
  auto body = seq->content;
  auto pk = read_tlv(body);
  auto sig = read_tlv(body);
  // Both reads are judged together: a missing element, a wrong tag or bytes left after the second
  // one all end here.
  if (!pk || !sig || pk->tag != 0x04 || sig->tag != 0x04 || !body.empty())
    return std::unexpected("signed key: malformed");
  return SignedKey{{pk->content.begin(), pk->content.end()}, {sig->content.begin(), sig->content.end()}};
}

// Reads the protobuf message with field 1 (key 0x08, a varint) as the type and field 2 (key 0x12,
// length-prefixed) as the data. Either order is accepted, but both must appear exactly once: a
// repeated field falls through to the same error as an unknown one.
std::expected<HostPublicKey, std::string> decode_public_key(std::span<const uint8_t> pb) {
  std::optional<uint64_t> type;
  std::optional<std::vector<uint8_t>> data;
  size_t pos = 0;
  auto varint = [&](uint64_t& v) {
    v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (pos >= pb.size()) return false;
      uint8_t b = pb[pos++];
      v |= uint64_t(b & 0x7f) << shift;
      if (!(b & 0x80)) return true;
    }
    return false;
  };
  while (pos < pb.size()) {
    uint64_t key = 0;
    if (!varint(key)) return std::unexpected("public key: truncated");
    if (key == 0x08 && !type) {
      uint64_t v = 0;
      if (!varint(v)) return std::unexpected("public key: truncated");
      type = v;
    } else if (key == 0x12 && !data) {
      uint64_t len = 0;
      // The length is compared with the bytes remaining, since adding a huge `len` to `pos` could
      // wrap around and pass.
      if (!varint(len) || len > pb.size() - pos) return std::unexpected("public key: truncated");
      data.emplace(pb.begin() + pos, pb.begin() + pos + len);
      pos += len;
    } else {
      return std::unexpected("public key: unexpected field");
    }
  }
  if (!type || !data) return std::unexpected("public key: missing field");
  // The range is checked before the cast, so no number above 3 becomes a KeyType.
  if (*type > 3) return std::unexpected("public key: unknown key type");
  return HostPublicKey{static_cast<KeyType>(*type), std::move(*data)};
}

// Keys of up to 42 bytes are embedded whole behind the identity code 0x00 and their length; longer
// ones are replaced by their SHA-256 digest behind 0x12 0x20. A 36-byte Ed25519 key message thus
// gives 38 bytes starting 0x00 0x24, and a longer key gives 34.
std::vector<uint8_t> peer_id_multihash(std::span<const uint8_t> pb) {
  std::vector<uint8_t> out;
  if (pb.size() <= 42) {
    out.resize(2 + pb.size());
    out[0] = 0x00;
    out[1] = static_cast<uint8_t>(pb.size());
    std::copy(pb.begin(), pb.end(), out.begin() + 2);
  } else {
    out.resize(2 + crypto_hash_sha256_BYTES);
    out[0] = 0x12;
    out[1] = 0x20;
    crypto_hash_sha256(out.data() + 2, pb.data(), pb.size());
  }
  return out;
}

// Works from the outside in: structure, validity period, self-signature, extensions, and last the
// host key's signature. A VerifiedPeer is produced only when each step has passed. `now` is in
// Unix seconds.
std::expected<VerifiedPeer, std::string> verify_certificate(std::span<const uint8_t> der, int64_t now) {
  auto parts = split_certificate(der);
  if (!parts) return std::unexpected("certificate: malformed");
  Crt crt;
  if (gnutls_x509_crt_init(&crt.h) < 0) return std::unexpected("out of memory");
  auto d = datum(der);
  if (int rc = gnutls_x509_crt_import(crt.h, &d, GNUTLS_X509_FMT_DER); rc < 0)
    return std::unexpected(gnutls_text("certificate", rc));

  // Both ends of the period are inclusive: a `now` equal to the activation or expiration time
  // passes.
  if (now < static_cast<int64_t>(gnutls_x509_crt_get_activation_time(crt.h)))
    return std::unexpected("certificate not yet valid");
  if (now > static_cast<int64_t>(gnutls_x509_crt_get_expiration_time(crt.h)))
    return std::unexpected("certificate expired");

  // The self-signature, checked with the certificate's own key (a self-signed certificate used
  // as its own trust anchor would be taken as trusted without this).
  Pubkey pub;
  if (gnutls_pubkey_init(&pub.h) < 0) return std::unexpected("out of memory");
  if (int rc = gnutls_pubkey_import_x509(pub.h, crt.h, 0); rc < 0)
    return std::unexpected(gnutls_text("certificate key", rc));
  int sig_algo = gnutls_x509_crt_get_signature_algorithm(crt.h);
  if (sig_algo < 0) return std::unexpected("certificate: unknown signature algorithm");
  std::vector<uint8_t> sig(1024);
  size_t sig_size = sig.size();
  // `sig_size` goes in as the buffer's capacity and comes back as the real length, to which the
  // vector is then cut. A signature over 1024 bytes makes the call fail instead of being
  // truncated.
  if (int rc = gnutls_x509_crt_get_signature(crt.h, reinterpret_cast<char*>(sig.data()), &sig_size); rc < 0)
    return std::unexpected(gnutls_text("certificate signature", rc));
  sig.resize(sig_size);
  // Uses the to-be-signed bytes exactly as received, not a re-encoding, which might differ from
  // what was signed.
  auto tbs = datum(parts->tbs);
  auto sd = datum(sig);
  if (int rc = gnutls_pubkey_verify_data2(pub.h, static_cast<gnutls_sign_algorithm_t>(sig_algo), 0, &tbs, &sd);
      rc < 0)
    return std::unexpected("certificate self-signature invalid");

  std::optional<SignedKey> signed_key;
  // Visits extensions by index until GnuTLS reports that there are no more. An unrelated extension
  // is skipped unless it is marked critical, in which case the certificate is refused.
  for (unsigned idx = 0;; ++idx) {
    char oid[128];
    size_t oid_size = sizeof oid;
    unsigned critical = 0;
    int rc = gnutls_x509_crt_get_extension_info(crt.h, idx, oid, &oid_size, &critical);
    if (rc == GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE) break;
    if (rc < 0) return std::unexpected(gnutls_text("certificate extension", rc));
    if (std::strcmp(oid, kSignedKeyOid) == 0) {
      if (signed_key) return std::unexpected("certificate: host key extension repeated");
      gnutls_datum_t ext{};
      if (int r = gnutls_x509_crt_get_extension_data2(crt.h, idx, &ext); r < 0)
        return std::unexpected(gnutls_text("certificate extension", r));
      auto decoded = decode_signed_key({ext.data, ext.size});
      // The decoded key holds its own copies, so the GnuTLS buffer can go before the result is
      // tested, which covers the error return as well.
      gnutls_free(ext.data);
      if (!decoded) return std::unexpected(decoded.error());
      signed_key = std::move(*decoded);
    } else if (critical) {
      return std::unexpected(std::string("certificate: unknown critical extension ") + oid);
    }
  }
  if (!signed_key) return std::unexpected("certificate: host key extension missing");

  auto host = decode_public_key(signed_key->public_key);
  if (!host) return std::unexpected(host.error());
  // This ties the two keys together: an extension copied into a certificate with another public
  // key fails, because the signed message contains that key.
  if (auto ok = verify_host_signature(*host, signed_message(parts->spki), signed_key->signature); !ok)
    return std::unexpected(ok.error());
  VerifiedPeer peer;
  // The id must be computed before the next line moves the key bytes away.
  peer.peer_id = peer_id_multihash(signed_key->public_key);
  peer.public_key = std::move(signed_key->public_key);
  return peer;
}

// The certificate is self-signed and carries the whole proof itself, so there is no chain to
// follow; an empty list and a list of two are both refused.
std::expected<VerifiedPeer, std::string> verify_certificate_list(std::span<const std::span<const uint8_t>> certificates,
                                                                 int64_t now) {
  if (certificates.size() != 1) return std::unexpected("peer must present exactly one certificate");
  return verify_certificate(certificates[0], now);
}

// Creates a new P-256 key on each call, so certificates differ while the peer id, which depends
// only on the Ed25519 key, stays the same. The host key signs the new public key, and the new key
// then signs the certificate.
std::expected<std::shared_ptr<CertifiedKey>, std::string> CertifiedKey::generate(
    const zolv_crypto::SecretArray<64>& ed25519_secret, int64_t now) {
  X509Key key;
  if (gnutls_x509_privkey_init(&key.h) < 0) return std::unexpected("out of memory");
  if (int rc = gnutls_x509_privkey_generate(key.h, GNUTLS_PK_ECDSA,
                                            GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
      rc < 0)
    return std::unexpected(gnutls_text("certificate key", rc));
  Privkey priv;
  Pubkey pub;
  if (gnutls_privkey_init(&priv.h) < 0 || gnutls_pubkey_init(&pub.h) < 0) return std::unexpected("out of memory");
  if (int rc = gnutls_privkey_import_x509(priv.h, key.h, 0); rc < 0) return std::unexpected(gnutls_text("key", rc));
  if (int rc = gnutls_pubkey_import_privkey(pub.h, priv.h, 0, 0); rc < 0)
    return std::unexpected(gnutls_text("key", rc));
  gnutls_datum_t spki{};
  if (int rc = gnutls_pubkey_export2(pub.h, GNUTLS_X509_FMT_DER, &spki); rc < 0)
    return std::unexpected(gnutls_text("key", rc));
  // `msg` is a copy, so the exported key can be freed right after it.
  auto msg = signed_message({spki.data, spki.size});
  gnutls_free(spki.data);

  SignedKey sk;
  // protobuf PublicKey { Type: Ed25519, Data: 32 bytes }
  sk.public_key.resize(4 + 32);
  sk.public_key[0] = 0x08;
  sk.public_key[1] = 0x01;
  sk.public_key[2] = 0x12;
  sk.public_key[3] = 0x20;
  // The second half of libsodium's 64-byte Ed25519 secret key is the public key. The four bytes
  // before it read as field 1 with value 1, then field 2 with length 32.
  std::copy(ed25519_secret.data() + 32, ed25519_secret.data() + 64, sk.public_key.begin() + 4);
  sk.signature.resize(crypto_sign_BYTES);
  crypto_sign_detached(sk.signature.data(), nullptr, msg.data(), msg.size(), ed25519_secret.data());
  auto ext = encode_signed_key(sk);

  Crt crt;
  if (gnutls_x509_crt_init(&crt.h) < 0) return std::unexpected("out of memory");
  uint8_t serial[8];
  zolv_crypto::random_bytes(serial);
  // Clearing the top bit keeps the DER integer positive, and setting the lowest bit keeps the
  // first byte from being zero.
  serial[0] &= 0x7f;
  serial[0] |= 0x01;
  static constexpr char kName[] = "zolv";
  // Each step runs only if those before it succeeded, so `rc` keeps the first error. Signing has
  // to come last because it covers all the fields set before it.
  int rc = gnutls_x509_crt_set_version(crt.h, 3);
  if (rc >= 0) rc = gnutls_x509_crt_set_serial(crt.h, serial, sizeof serial);
  // Starting an hour early lets a peer whose clock is up to an hour behind accept the certificate.
  if (rc >= 0) rc = gnutls_x509_crt_set_activation_time(crt.h, static_cast<time_t>(now - 3600));
  if (rc >= 0) rc = gnutls_x509_crt_set_expiration_time(crt.h, static_cast<time_t>(now + 100LL * 365 * 86400));
  if (rc >= 0) rc = gnutls_x509_crt_set_dn_by_oid(crt.h, GNUTLS_OID_X520_COMMON_NAME, 0, kName, sizeof kName - 1);
  if (rc >= 0) rc = gnutls_x509_crt_set_issuer_dn_by_oid(crt.h, GNUTLS_OID_X520_COMMON_NAME, 0, kName, sizeof kName - 1);
  if (rc >= 0) rc = gnutls_x509_crt_set_key(crt.h, key.h);
  // The final 1 marks the extension critical, so an implementation that does not know it should
  // reject the certificate. verify_certificate matches the OID first and accepts it with or
  // without the mark.
  if (rc >= 0) rc = gnutls_x509_crt_set_extension_by_oid(crt.h, kSignedKeyOid, ext.data(), ext.size(), 1);
  if (rc >= 0) rc = gnutls_x509_crt_privkey_sign(crt.h, crt.h, priv.h, GNUTLS_DIG_SHA256, 0);
  if (rc < 0) return std::unexpected(gnutls_text("certificate", rc));

  auto out = std::shared_ptr<CertifiedKey>(new CertifiedKey());
  gnutls_datum_t der{};
  if (int r = gnutls_x509_crt_export2(crt.h, GNUTLS_X509_FMT_DER, &der); r < 0)
    return std::unexpected(gnutls_text("certificate", r));
  out->der_.assign(der.data, der.data + der.size);
  gnutls_free(der.data);
  // `out` already owns `cred_`, so if setting the key fails below, its destructor frees the
  // credentials.
  if (gnutls_certificate_allocate_credentials(&out->cred_) < 0) return std::unexpected("out of memory");
  if (int r = gnutls_certificate_set_x509_key(out->cred_, &crt.h, 1, key.h); r < 0)
    return std::unexpected(gnutls_text("credentials", r));
  return out;
}

CertifiedKey::~CertifiedKey() {
  if (cred_) gnutls_certificate_free_credentials(cred_);
}

}  // namespace zolv_p2p::tls

#pragma once
// Peer authentication inside TLS 1.3: each node presents a self-signed certificate whose
// extension carries its host public key and a host-key signature over the certificate key.
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gnutls/gnutls.h>

#include <zolv_crypto/secret.hpp>

namespace zolv_p2p::tls {

inline constexpr const char* kSignedKeyOid = "1.3.6.1.4.1.53594.1.1";
inline constexpr std::string_view kSignaturePrefix = "libp2p-tls-handshake:";
inline constexpr std::string_view kAlpn = "libp2p";

// Host key types of the public-key protobuf.
enum class KeyType : uint32_t { Rsa = 0, Ed25519 = 1, Secp256k1 = 2, Ecdsa = 3 };

// SignedKey ::= SEQUENCE { publicKey OCTET STRING, signature OCTET STRING }
struct SignedKey {
  std::vector<uint8_t> public_key;  // protobuf PublicKey
  std::vector<uint8_t> signature;
};

std::vector<uint8_t> encode_signed_key(const SignedKey& key);
// Strict DER; refuses trailing bytes.
std::expected<SignedKey, std::string> decode_signed_key(std::span<const uint8_t> der);

// protobuf PublicKey { Type = 1; Data = 2; }
struct HostPublicKey {
  KeyType type{};
  std::vector<uint8_t> data;
};
std::expected<HostPublicKey, std::string> decode_public_key(std::span<const uint8_t> protobuf);

// Multihash bytes of a peer id for a protobuf-encoded host key: identity hash up to 42 bytes,
// SHA-256 above.
std::vector<uint8_t> peer_id_multihash(std::span<const uint8_t> public_key_protobuf);

// What a verified certificate proves: the host key (protobuf form) of the peer.
struct VerifiedPeer {
  std::vector<uint8_t> public_key;  // protobuf PublicKey
  std::vector<uint8_t> peer_id;     // multihash bytes
};

// Checks one DER certificate: validity window at `now_unix_seconds`, its self-signature, the
// host-key extension (exactly once, signature valid) and no other critical extension.
std::expected<VerifiedPeer, std::string> verify_certificate(std::span<const uint8_t> der,
                                                            int64_t now_unix_seconds);

// The certificate list a peer presented: exactly one certificate, checked as above.
std::expected<VerifiedPeer, std::string> verify_certificate_list(std::span<const std::span<const uint8_t>> certificates,
                                                                 int64_t now_unix_seconds);

// A fresh ECDSA P-256 certificate key bound to an Ed25519 host key, ready as GnuTLS credentials.
class CertifiedKey {
 public:
  // `ed25519_secret` is libsodium's 64-byte form (seed followed by public key).
  static std::expected<std::shared_ptr<CertifiedKey>, std::string> generate(
      const zolv_crypto::SecretArray<64>& ed25519_secret, int64_t now_unix_seconds);
  ~CertifiedKey();
  CertifiedKey(const CertifiedKey&) = delete;
  CertifiedKey& operator=(const CertifiedKey&) = delete;

  gnutls_certificate_credentials_t credentials() const { return cred_; }
  const std::vector<uint8_t>& certificate_der() const { return der_; }

 private:
  CertifiedKey() = default;
  gnutls_certificate_credentials_t cred_ = nullptr;
  std::vector<uint8_t> der_;
};

}  // namespace zolv_p2p::tls

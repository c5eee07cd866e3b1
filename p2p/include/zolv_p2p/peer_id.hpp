#pragma once
// Peer identities: Ed25519 host keys in their protobuf form and the multihash peer ids derived
// from them (identity multihash for keys up to 42 bytes, SHA-256 above), shown in base58btc.
#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include <zolv_crypto/secret.hpp>

namespace zolv_p2p {

struct PeerIdError {
  std::string message;
};

// Multihash codes a peer id may use.
inline constexpr uint64_t kMultihashIdentity = 0x00;
inline constexpr uint64_t kMultihashSha256 = 0x12;
// Longest key protobuf that still goes into an identity multihash.
inline constexpr std::size_t kMaxInlineKeyLength = 42;

// An Ed25519 public host key.
class PublicKey {
 public:
  static constexpr std::size_t kSize = 32;

  explicit PublicKey(std::span<const uint8_t, kSize> raw);
  static std::expected<PublicKey, PeerIdError> from_raw(std::span<const uint8_t> raw);
  // protobuf PublicKey { KeyType Type = 1; bytes Data = 2; } with Type = Ed25519 (1).
  // Other key types are refused.
  static std::expected<PublicKey, PeerIdError> from_protobuf(std::span<const uint8_t> bytes);

  std::vector<uint8_t> to_protobuf() const;
  const std::array<uint8_t, kSize>& raw() const { return raw_; }
  bool verify(std::span<const uint8_t> message, std::span<const uint8_t> signature) const;

  friend bool operator==(const PublicKey&, const PublicKey&) = default;

 private:
  std::array<uint8_t, kSize> raw_{};
};

class PeerId {
 public:
  // Multihash bytes (identity or sha2-256 forms only).
  static std::expected<PeerId, PeerIdError> from_bytes(std::span<const uint8_t> multihash);
  // base58btc multihash ("12D3Koo…", "Qm…") or a CIDv1 with the libp2p-key codec ("b…", base32).
  static std::expected<PeerId, PeerIdError> from_string(std::string_view text);
  static PeerId from_public_key(const PublicKey& key);
  // An id that names no real peer (random key), from the injectable random source.
  static PeerId random();

  const std::vector<uint8_t>& to_bytes() const { return bytes_; }
  std::string to_base58() const;
  std::string to_string() const { return to_base58(); }

  // The key inlined in an identity multihash, when it is an Ed25519 key.
  std::optional<PublicKey> public_key() const;
  // Whether `key` is the key this id was derived from (either multihash form).
  bool matches(const PublicKey& key) const;

  friend bool operator==(const PeerId&, const PeerId&) = default;
  friend std::strong_ordering operator<=>(const PeerId& a, const PeerId& b) { return a.bytes_ <=> b.bytes_; }

 private:
  explicit PeerId(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  std::vector<uint8_t> bytes_;
};

// The node's Ed25519 host key pair.
class Keypair {
 public:
  // A fresh key from the injectable random source.
  static Keypair generate();
  static Keypair from_seed(const zolv_crypto::SecretArray<32>& seed);

  const PublicKey& public_key() const { return public_; }
  PeerId peer_id() const { return PeerId::from_public_key(public_); }
  // libsodium's 64-byte form: seed followed by the public key.
  const zolv_crypto::SecretArray<64>& secret() const { return secret_; }
  std::array<uint8_t, 64> sign(std::span<const uint8_t> message) const;

 private:
  Keypair(const zolv_crypto::SecretArray<64>& secret, const PublicKey& pub) : secret_(secret), public_(pub) {}
  zolv_crypto::SecretArray<64> secret_;
  PublicKey public_;
};

std::string base58_encode(std::span<const uint8_t> bytes);
std::optional<std::vector<uint8_t>> base58_decode(std::string_view text);

}  // namespace zolv_p2p

template <>
struct std::hash<zolv_p2p::PeerId> {
  std::size_t operator()(const zolv_p2p::PeerId& id) const noexcept;
};

template <>
struct fmt::formatter<zolv_p2p::PeerId> : fmt::formatter<std::string_view> {
  auto format(const zolv_p2p::PeerId& id, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(id.to_base58(), ctx);
  }
};

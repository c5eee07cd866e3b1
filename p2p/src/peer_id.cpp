/*
 * Handles peer identities: Ed25519 keys, the ids derived from them, and the text forms of those
 * ids. An id is a multihash of the key's protobuf encoding, either holding that encoding inline or
 * holding its SHA-256 digest. Text input is decoded by its first characters and ends in
 * PeerId::from_bytes, which does the checking for text and binary ids alike. Signing and verifying
 * go through libsodium, which must be initialised by the program before keys are used.
 */
#include "zolv_p2p/peer_id.hpp"

#include <algorithm>
#include <cstring>

#include <sodium.h>

#include <zolv_crypto/random.hpp>

#include "zolv_p2p/varint.hpp"

namespace zolv_p2p {
namespace {

constexpr uint64_t kLibp2pKeyCodec = 0x72;
constexpr std::size_t kMaxPeerIdText = 256;
constexpr std::string_view kBase58Alphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
constexpr std::string_view kBase32Alphabet = "abcdefghijklmnopqrstuvwxyz234567";
// protobuf prefix of an Ed25519 PublicKey: Type = 1 (Ed25519), Data = 32 bytes.
constexpr std::array<uint8_t, 4> kEd25519ProtoPrefix = {0x08, 0x01, 0x12, 0x20};

PeerIdError err(std::string m) { return PeerIdError{std::move(m)}; }

std::optional<std::vector<uint8_t>> base32_decode(std::string_view text) {
  std::vector<uint8_t> out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const auto pos = kBase32Alphabet.find(c);
    if (pos == std::string_view::npos) return std::nullopt;
    // Takes in 5 bits per character and emits a byte once 8 are there. For "me", 12 and 4 give
    // 01100 00100: the byte 0x61 comes out and two zero bits stay.
    acc = (acc << 5) | static_cast<uint32_t>(pos);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  // Leftover bits must be padding zeros of the last character.
  if (bits >= 5 || acc != 0) return std::nullopt;
  return out;
}

// A CID wraps the multihash in a version and a codec. Both are stripped after checking, and the
// rest goes through the same checks as a bare peer id.
std::expected<PeerId, PeerIdError> from_cid(std::span<const uint8_t> cid) {
  const auto version = decode_uvarint(cid);
  if (!version || version->value != 1) return std::unexpected(err("peer id CID is not CIDv1"));
  cid = cid.subspan(version->length);
  const auto codec = decode_uvarint(cid);
  if (!codec || codec->value != kLibp2pKeyCodec) return std::unexpected(err("peer id CID is not a libp2p-key"));
  return PeerId::from_bytes(cid.subspan(codec->length));
}

}  // namespace

PublicKey::PublicKey(std::span<const uint8_t, kSize> raw) { std::copy(raw.begin(), raw.end(), raw_.begin()); }

std::expected<PublicKey, PeerIdError> PublicKey::from_raw(std::span<const uint8_t> raw) {
  if (raw.size() != kSize) return std::unexpected(err("Ed25519 public key must be 32 bytes"));
  return PublicKey(raw.first<kSize>());
}

std::expected<PublicKey, PeerIdError> PublicKey::from_protobuf(std::span<const uint8_t> bytes) {
  // The canonical encoding is the only one: the peer id is derived from these exact bytes.
  if (bytes.size() >= 2 && bytes[0] == 0x08 && bytes[1] != 0x01)
    return std::unexpected(err("unsupported public key type"));
  // The length must match exactly, 4 + 32 = 36 bytes, so trailing or unknown fields are refused.
  // It is tested first, since std::equal reads four bytes without a bound on the input.
  if (bytes.size() != kEd25519ProtoPrefix.size() + kSize ||
      !std::equal(kEd25519ProtoPrefix.begin(), kEd25519ProtoPrefix.end(), bytes.begin()))
    return std::unexpected(err("malformed Ed25519 public key"));
  return PublicKey(bytes.subspan(kEd25519ProtoPrefix.size()).first<kSize>());
}

std::vector<uint8_t> PublicKey::to_protobuf() const {
  std::vector<uint8_t> out(kEd25519ProtoPrefix.size() + kSize);
  std::memcpy(out.data(), kEd25519ProtoPrefix.data(), kEd25519ProtoPrefix.size());
  std::memcpy(out.data() + kEd25519ProtoPrefix.size(), raw_.data(), kSize);
  return out;
}

bool PublicKey::verify(std::span<const uint8_t> message, std::span<const uint8_t> signature) const {
  // libsodium takes the signature as a bare pointer and reads 64 bytes from it, so a shorter one
  // must be stopped here.
  if (signature.size() != crypto_sign_BYTES) return false;
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), raw_.data()) == 0;
}

std::expected<PeerId, PeerIdError> PeerId::from_bytes(std::span<const uint8_t> multihash) {
  const auto code = decode_uvarint(multihash);
  if (!code) return std::unexpected(err("malformed multihash"));
  const auto len = decode_uvarint(multihash.subspan(code->length));
  if (!len) return std::unexpected(err("malformed multihash"));
  const std::size_t head = code->length + len->length;
  // Both varints were read from this input, so head cannot exceed its size. Equality refuses
  // truncated input and trailing bytes alike.
  if (len->value != multihash.size() - head) return std::unexpected(err("multihash length mismatch"));
  // The length limits also keep the length varint to one byte, which public_key and matches rely
  // on when they skip a two-byte head.
  if (code->value == kMultihashIdentity) {
    if (len->value == 0 || len->value > kMaxInlineKeyLength)
      return std::unexpected(err("identity multihash of a peer id must hold 1 to 42 bytes"));
  } else if (code->value == kMultihashSha256) {
    if (len->value != 32) return std::unexpected(err("sha2-256 multihash must hold 32 bytes"));
  } else {
    return std::unexpected(err("unsupported multihash code"));
  }
  // Store the canonical (minimal varint) form; decode_uvarint already refuses others.
  return PeerId(std::vector<uint8_t>(multihash.begin(), multihash.end()));
}

std::expected<PeerId, PeerIdError> PeerId::from_string(std::string_view text) {
  // The cap bounds the work as well, because base58 decoding takes time that grows with the square
  // of the length.
  if (text.empty() || text.size() > kMaxPeerIdText) return std::unexpected(err("invalid peer id text"));
  // Bare base58 multihashes: a leading zero byte, the identity code, encodes as '1', and a SHA-256
  // multihash starts with "Qm". The prefixes 'b' and 'z' below mark base32 and base58 CIDs and are
  // cut off before decoding.
  if (text[0] == '1' || text.starts_with("Qm")) {
    const auto bytes = base58_decode(text);
    if (!bytes) return std::unexpected(err("invalid base58 in peer id"));
    return from_bytes(*bytes);
  }
  if (text[0] == 'b') {
    const auto bytes = base32_decode(text.substr(1));
    if (!bytes) return std::unexpected(err("invalid base32 in peer id"));
    return from_cid(*bytes);
  }
  if (text[0] == 'z') {
    const auto bytes = base58_decode(text.substr(1));
    if (!bytes) return std::unexpected(err("invalid base58 in peer id"));
    return from_cid(*bytes);
  }
  return std::unexpected(err("invalid peer id text"));
}

// Inlines the whole key encoding: code 0x00, length 36, then the 36 protobuf bytes, 38 in all. The
// key can therefore be recovered from the id by public_key.
PeerId PeerId::from_public_key(const PublicKey& key) {
  const auto proto = key.to_protobuf();
  std::vector<uint8_t> mh;
  append_uvarint(mh, kMultihashIdentity);
  append_uvarint(mh, proto.size());
  mh.insert(mh.end(), proto.begin(), proto.end());
  return PeerId(std::move(mh));
}

// Random bytes stand in the place of a public key and no private key is made, so nothing can be
// signed for such an id.
PeerId PeerId::random() {
  std::array<uint8_t, PublicKey::kSize> raw{};
  zolv_crypto::random_bytes(raw);
  return from_public_key(PublicKey(std::span<const uint8_t, PublicKey::kSize>(raw)));
}

std::string PeerId::to_base58() const { return base58_encode(bytes_); }

// Gives nothing for a SHA-256 id, whose key cannot be recovered from the digest; matches can still
// test a key learned elsewhere. An inline value that is not an Ed25519 key also gives nullopt.
std::optional<PublicKey> PeerId::public_key() const {
  // identity multihash: 0x00, length, key protobuf
  if (bytes_.size() < 2 || bytes_[0] != kMultihashIdentity) return std::nullopt;
  auto key = PublicKey::from_protobuf(std::span(bytes_).subspan(2));
  if (!key) return std::nullopt;
  return *key;
}

bool PeerId::matches(const PublicKey& key) const {
  const auto proto = key.to_protobuf();
  if (bytes_.empty()) return false;
  if (bytes_[0] == kMultihashIdentity) return *this == from_public_key(key);
  // Two bytes of head plus a 32-byte digest make 34. The digest covers the protobuf encoding, not
  // the raw key.
  if (bytes_[0] == kMultihashSha256 && bytes_.size() == 34) {
    std::array<uint8_t, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256(digest.data(), proto.data(), proto.size());
    return std::equal(digest.begin(), digest.end(), bytes_.begin() + 2);
  }
  return false;
}

Keypair Keypair::generate() {
  zolv_crypto::SecretArray<32> seed;
  zolv_crypto::random_bytes(seed.span());
  return from_seed(seed);
}

// Deterministic: the same seed gives the same pair, so keeping the seed is enough to restore an
// identity. The 64-byte secret is libsodium's form, which holds the seed followed by the public
// key.
Keypair Keypair::from_seed(const zolv_crypto::SecretArray<32>& seed) {
  zolv_crypto::SecretArray<64> secret;
  std::array<uint8_t, PublicKey::kSize> pub{};
  crypto_sign_seed_keypair(pub.data(), secret.data(), seed.data());
  return Keypair(secret, PublicKey(std::span<const uint8_t, PublicKey::kSize>(pub)));
}

std::array<uint8_t, 64> Keypair::sign(std::span<const uint8_t> message) const {
  std::array<uint8_t, 64> sig{};
  // The length output can be null because a detached Ed25519 signature is always 64 bytes.
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), secret_.data());
  return sig;
}

std::string base58_encode(std::span<const uint8_t> bytes) {
  // Leading zero bytes add nothing to the number being converted, so they are counted apart and
  // written as one '1' each.
  std::size_t zeros = 0;
  while (zeros < bytes.size() && bytes[zeros] == 0) ++zeros;
  // base-58 digits, least significant first
  std::vector<uint8_t> digits;
  // A byte needs about 1.37 base58 digits, so 138/100 plus one avoids regrowing the vector.
  digits.reserve(bytes.size() * 138 / 100 + 1);
  for (std::size_t i = zeros; i < bytes.size(); ++i) {
    uint32_t carry = bytes[i];
    // Multiplies the number so far by 256 and adds the new byte. For 0x01 0x00, the digits go from
    // [1] to [24, 4], since 256 = 4 * 58 + 24, and print in reverse as "5R".
    for (auto& d : digits) {
      carry += uint32_t{d} << 8;
      d = static_cast<uint8_t>(carry % 58);
      carry /= 58;
    }
    while (carry > 0) {
      digits.push_back(static_cast<uint8_t>(carry % 58));
      carry /= 58;
    }
  }
  std::string out(zeros, '1');
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) out.push_back(kBase58Alphabet[*it]);
  return out;
}

std::optional<std::vector<uint8_t>> base58_decode(std::string_view text) {
  std::size_t ones = 0;
  while (ones < text.size() && text[ones] == '1') ++ones;
  std::vector<uint8_t> bytes;  // least significant first
  for (std::size_t i = ones; i < text.size(); ++i) {
    const auto pos = kBase58Alphabet.find(text[i]);
    if (pos == std::string_view::npos) return std::nullopt;
    uint32_t carry = static_cast<uint32_t>(pos);
    // The reverse of the encoder: multiply by 58 and add the digit. "5R" gives 4, then 4 * 58 + 24
    // = 256, stored as [0, 1] and reversed to 0x01 0x00.
    for (auto& b : bytes) {
      carry += uint32_t{b} * 58;
      b = static_cast<uint8_t>(carry & 0xff);
      carry >>= 8;
    }
    while (carry > 0) {
      bytes.push_back(static_cast<uint8_t>(carry & 0xff));
      carry >>= 8;
    }
  }
  std::vector<uint8_t> out(ones, 0);
  out.insert(out.end(), bytes.rbegin(), bytes.rend());
  return out;
}

}  // namespace zolv_p2p

// Hashes the id's bytes, so the inline and the SHA-256 id of one key count as different map keys.
std::size_t std::hash<zolv_p2p::PeerId>::operator()(const zolv_p2p::PeerId& id) const noexcept {
  const auto& b = id.to_bytes();
  return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

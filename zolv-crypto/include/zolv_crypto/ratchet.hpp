#pragma once
// One direction of a double ratchet: X25519 ratchet keys, an HKDF root chain, HMAC symmetric
// chains, AES-256-GCM per message over a zstd-compressed body, and a bounded store of keys for
// messages that arrive out of order.
#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zolv_crypto/error.hpp"
#include "zolv_crypto/keys.hpp"
#include "zolv_crypto/secret.hpp"

namespace zolv_crypto::ratchet {

using keys::ChainKey;
using keys::MessageKey;
using keys::RootKey;

// Largest gap one message may open in a receiving chain, and the size of the skipped-key store.
inline constexpr uint32_t kMaxSkip = 2000;

inline constexpr std::array<uint8_t, 17> kRootInfo = {'z', 'o', 'l', 'v', '-', 'r', 'a', 't', 'c',
                                                      'h', 'e', 't', '-', 'r', 'o', 'o', 't'};

struct RatchetMessage {
  std::array<uint8_t, 32> sender_ratchet_key{};
  uint32_t previous_chain_length = 0;
  uint32_t message_number = 0;
  std::array<uint8_t, 12> nonce{};
  std::vector<uint8_t> ciphertext;  // encrypted compressed body followed by the 16-byte tag
};

struct SkippedKeyId {
  std::array<uint8_t, 32> ratchet_key{};
  uint32_t message_number = 0;
  friend bool operator==(const SkippedKeyId&, const SkippedKeyId&) = default;
};

struct SkippedKeyIdHash {
  std::size_t operator()(const SkippedKeyId& id) const noexcept;
};

// Root step: (new root key, new chain key) from the root key and an X25519 output.
std::expected<std::pair<RootKey, ChainKey>, CryptoError> kdf_rk(const RootKey& root, std::span<const uint8_t, 32> dh_out);
// Chain step: (next chain key, message key).
std::pair<ChainKey, MessageKey> kdf_ck(const ChainKey& chain);

class DoubleRatchet {
 private:
  // The scalar part of the state; a decryption works on a copy and commits it whole.
  struct Stage {
    SecretArray<32> own_secret;
    std::array<uint8_t, 32> own_public{};
    std::optional<std::array<uint8_t, 32>> remote_public;
    RootKey root_key;
    std::optional<ChainKey> sending_chain_key;
    std::optional<ChainKey> receiving_chain_key;
    uint32_t send_count = 0;
    uint32_t receive_count = 0;
    uint32_t previous_chain_length = 0;
  };

 public:
  // A decryption worked out but not yet applied: the caller may still refuse the plaintext.
  class Pending {
   public:
    const SecretBytes& plaintext() const { return plaintext_; }
    SecretBytes take_plaintext() { return std::move(plaintext_); }

   private:
    friend class DoubleRatchet;
    Pending() = default;
    SecretBytes plaintext_;
    std::optional<SkippedKeyId> used_stored_key_;
    std::optional<Stage> stage_;
    std::vector<std::pair<SkippedKeyId, MessageKey>> new_keys_;
  };

  static std::expected<DoubleRatchet, CryptoError> initialize_sender(std::span<const uint8_t, 32> shared_secret,
                                                                     std::span<const uint8_t, 32> remote_public);
  static DoubleRatchet initialize_receiver(std::span<const uint8_t, 32> shared_secret, SecretArray<32> own_secret);

  // On failure the ratchet is unchanged.
  std::expected<RatchetMessage, CryptoError> encrypt(std::span<const uint8_t> plaintext);
  // All-or-nothing: on failure the ratchet is exactly as before the call.
  std::expected<SecretBytes, CryptoError> decrypt(const RatchetMessage& message);
  // The same in two halves: work out the decryption without changing anything, then apply it.
  // `commit` must follow on the unchanged ratchet that produced the pending decryption.
  std::expected<Pending, CryptoError> decrypt_pending(const RatchetMessage& message) const;
  void commit(Pending&& pending);

  SecretBytes to_bytes() const;
  static std::expected<DoubleRatchet, CryptoError> from_bytes(std::span<const uint8_t> bytes);

  const std::array<uint8_t, 32>& own_ratchet_public() const { return state_.own_public; }
  const std::optional<std::array<uint8_t, 32>>& remote_ratchet_public() const { return state_.remote_public; }
  const RootKey& root_key() const { return state_.root_key; }
  const std::optional<ChainKey>& sending_chain_key() const { return state_.sending_chain_key; }
  const std::optional<ChainKey>& receiving_chain_key() const { return state_.receiving_chain_key; }
  uint32_t send_count() const { return state_.send_count; }
  uint32_t receive_count() const { return state_.receive_count; }
  uint32_t previous_chain_length() const { return state_.previous_chain_length; }
  std::size_t skipped_key_count() const { return skipped_.size(); }
  bool has_skipped_key(const SkippedKeyId& id) const { return skipped_.contains(id); }

 private:
  struct StoredKey {
    MessageKey key;
    uint64_t age = 0;  // insertion order: the smallest is the oldest
  };

  DoubleRatchet() = default;
  static std::expected<void, CryptoError> skip_message_keys(Stage& s, uint32_t until,
                                                            std::vector<std::pair<SkippedKeyId, MessageKey>>& out);
  void store_skipped(const SkippedKeyId& id, const MessageKey& key);
  static std::expected<SecretBytes, CryptoError> decrypt_with_key(const MessageKey& key, const RatchetMessage& message);

  Stage state_;
  std::unordered_map<SkippedKeyId, StoredKey, SkippedKeyIdHash> skipped_;
  std::map<uint64_t, SkippedKeyId> skipped_order_;
  uint64_t next_age_ = 0;
};

}  // namespace zolv_crypto::ratchet

/*
 * Implements a Double Ratchet session on X25519, HKDF, HMAC-SHA256 and AES-GCM, compressing each
 * plaintext before it is encrypted. Sending moves one chain forward per message. Receiving works
 * on a copy of the state in decrypt_pending, and commit installs that copy once the message has
 * decrypted, so a bad message changes nothing. Keys for messages that have not arrived yet wait in
 * a bounded store, held as a map by id plus an index by age that must stay in step. The whole
 * session can be written to bytes and read back.
 */
#include "zolv_crypto/ratchet.hpp"

#include <cstring>

#include <sodium.h>

#include "zolv_crypto/compression.hpp"
#include "zolv_crypto/primitives.hpp"
#include "zolv_crypto/random.hpp"

namespace zolv_crypto::ratchet {

namespace x25519 = primitives::x25519;
namespace aes_gcm = primitives::aes_gcm;

// Ids from one chain share the same ratchet key, so the message number has to separate them. The
// multiplication spreads neighbouring numbers over the high bits before they are mixed with the
// first eight key bytes.
std::size_t SkippedKeyIdHash::operator()(const SkippedKeyId& id) const noexcept {
  uint64_t h = 0;
  std::memcpy(&h, id.ratchet_key.data(), sizeof h);
  return static_cast<std::size_t>(h ^ (static_cast<uint64_t>(id.message_number) * 0x9e3779b97f4a7c15ULL));
}

// The old root key is the HKDF salt and the DH output the input key. Of the 64 bytes derived, the
// first 32 become the new root key and the last 32 the chain key; both peers must split them the
// same way.
std::expected<std::pair<RootKey, ChainKey>, CryptoError> kdf_rk(const RootKey& root, std::span<const uint8_t, 32> dh_out) {
  auto out = primitives::hkdf::derive_key(std::span<const uint8_t>(root.as_bytes()), dh_out, kRootInfo, 64);
  if (!out) return std::unexpected(out.error());
  return std::pair{RootKey(std::span<const uint8_t, 32>(out->data(), 32)),
                   ChainKey(std::span<const uint8_t, 32>(out->data() + 32, 32))};
}

// Two HMACs under the same chain key, told apart by a one-byte input, give the message key and the
// next chain key. Neither result leads back to the chain key, so dropping the old one protects
// earlier messages.
std::pair<ChainKey, MessageKey> kdf_ck(const ChainKey& chain) {
  static constexpr uint8_t kMessage[1] = {0x01};
  static constexpr uint8_t kChain[1] = {0x02};
  SecretArray<32> mk, ck;
  primitives::hmac_sha256(chain.as_bytes(), kMessage, mk.span());
  primitives::hmac_sha256(chain.as_bytes(), kChain, ck.span());
  return {ChainKey(ck.span()), MessageKey(mk.span())};
}

// The sender already knows the peer's public key, so it takes a DH step at once and can encrypt
// straight away. It has no receiving chain until the peer answers with a new ratchet key.
std::expected<DoubleRatchet, CryptoError> DoubleRatchet::initialize_sender(std::span<const uint8_t, 32> shared_secret,
                                                                           std::span<const uint8_t, 32> remote_public) {
  DoubleRatchet r;
  r.state_.own_secret = x25519::generate_secret();
  r.state_.own_public = x25519::public_key(r.state_.own_secret);
  auto dh = x25519::agree(r.state_.own_secret, remote_public);
  if (!dh) return std::unexpected(dh.error());
  auto step = kdf_rk(RootKey(shared_secret), dh->span());
  if (!step) return std::unexpected(step.error());
  r.state_.root_key = step->first;
  r.state_.sending_chain_key = step->second;
  r.state_.remote_public.emplace();
  std::copy(remote_public.begin(), remote_public.end(), r.state_.remote_public->begin());
  return r;
}

// With no remote key set, the first incoming message forces a DH step that creates both chains;
// until then encrypt returns an error. own_secret must belong to the public key the sender was
// given, or the root keys will differ.
DoubleRatchet DoubleRatchet::initialize_receiver(std::span<const uint8_t, 32> shared_secret, SecretArray<32> own_secret) {
  DoubleRatchet r;
  r.state_.own_secret = own_secret;
  r.state_.own_public = x25519::public_key(r.state_.own_secret);
  r.state_.root_key = RootKey(shared_secret);
  return r;
}

std::expected<RatchetMessage, CryptoError> DoubleRatchet::encrypt(std::span<const uint8_t> plaintext) {
  if (!state_.sending_chain_key) return std::unexpected(CryptoError::ratchet_protocol("no sending chain key"));
  auto [next_chain, message_key] = kdf_ck(*state_.sending_chain_key);
  auto body = compression::compress(plaintext);
  if (!body) return std::unexpected(body.error());
  RatchetMessage m;
  random_bytes(m.nonce);
  auto ct = aes_gcm::encrypt(message_key.as_bytes(), m.nonce, *body);
  // Wiped before the result is checked, so the compressed plaintext is cleared on failure as well.
  sodium_memzero(body->data(), body->size());
  if (!ct) return std::unexpected(ct.error());
  m.sender_ratchet_key = state_.own_public;
  m.previous_chain_length = state_.previous_chain_length;
  // Numbers start at zero in each sending chain, so this is also the count of messages sent before
  // it in the chain.
  m.message_number = state_.send_count;
  m.ciphertext = std::move(*ct);
  // The chain moves only once the message exists.
  state_.sending_chain_key = next_chain;
  ++state_.send_count;
  return m;
}

// Derives the keys for message numbers from receive_count up to but not including until. With
// receive_count 3 and until 6 it yields keys 3, 4 and 5 and leaves receive_count at 6. The keys go
// to out, not to the store, so the caller can still drop them if the message fails.
std::expected<void, CryptoError> DoubleRatchet::skip_message_keys(
    Stage& s, uint32_t until, std::vector<std::pair<SkippedKeyId, MessageKey>>& out) {
  // A receiver's first message finds no older chain, so there is nothing to save.
  if (!s.receiving_chain_key) return {};
  // The comparison comes first because the unsigned subtraction would wrap when until lies behind
  // receive_count.
  const uint32_t gap = until > s.receive_count ? until - s.receive_count : 0;
  // Checked before any key is derived, so a huge number in a header costs no work. A gap of
  // exactly kMaxSkip is accepted.
  if (gap > kMaxSkip) return std::unexpected(CryptoError::too_many_skipped_messages(kMaxSkip));
  while (s.receive_count < until) {
    auto [next_chain, message_key] = kdf_ck(*s.receiving_chain_key);
    if (!s.remote_public) return std::unexpected(CryptoError::ratchet_protocol("no receiving DH key for skip"));
    out.emplace_back(SkippedKeyId{*s.remote_public, s.receive_count}, message_key);
    s.receiving_chain_key = next_chain;
    ++s.receive_count;
  }
  return {};
}

void DoubleRatchet::store_skipped(const SkippedKeyId& id, const MessageKey& key) {
  if (auto it = skipped_.find(id); it != skipped_.end()) {
    // A repeated id replaces its key, and its old age entry must go too, or the index would later
    // evict the new key under the old age.
    skipped_order_.erase(it->second.age);
    skipped_.erase(it);  // the old key is wiped by its destructor
  }
  const uint64_t age = next_age_++;
  skipped_.emplace(id, StoredKey{key, age});
  skipped_order_.emplace(age, id);
  // A full store gives up its oldest keys rather than refusing every later gap.
  while (skipped_.size() > kMaxSkip) {
    auto oldest = skipped_order_.begin();
    // The key goes first, because the id used to find it lives in the index entry erased next.
    skipped_.erase(oldest->second);
    skipped_order_.erase(oldest);
  }
}

// Decompression runs only on bytes that passed the AES-GCM check; a wrong key or altered
// ciphertext returns before it.
std::expected<SecretBytes, CryptoError> DoubleRatchet::decrypt_with_key(const MessageKey& key, const RatchetMessage& m) {
  auto body = aes_gcm::decrypt(key.as_bytes(), m.nonce, m.ciphertext);
  if (!body) return std::unexpected(body.error());
  return compression::decompress(body->span());
}

std::expected<DoubleRatchet::Pending, CryptoError> DoubleRatchet::decrypt_pending(const RatchetMessage& m) const {
  Pending pending;
  const SkippedKeyId id{m.sender_ratchet_key, m.message_number};
  // The store is searched before the ratchet key is compared. A late message from an earlier chain
  // carries an old key, which would otherwise look like a new one and start a DH step.
  if (auto it = skipped_.find(id); it != skipped_.end()) {
    auto plain = decrypt_with_key(it->second.key, m);
    if (!plain) return std::unexpected(plain.error());
    pending.plaintext_ = std::move(*plain);
    // Just the id is noted here; the key stays in the store until commit, so a dropped Pending
    // leaves it usable.
    pending.used_stored_key_ = id;
    return pending;
  }

  Stage s = state_;
  const bool step = !s.remote_public ||
                    sodium_memcmp(s.remote_public->data(), m.sender_ratchet_key.data(), 32) != 0;
  if (step) {
    // Saves the unread rest of the old chain, and must run before the counters and remote key
    // change, since the keys are filed under the old remote key. With receive_count 5 and a
    // previous chain length of 7, keys 5 and 6 are kept.
    if (auto r = skip_message_keys(s, m.previous_chain_length, pending.new_keys_); !r) return std::unexpected(r.error());
    // encrypt puts this in later headers, which lets the peer save the unread rest of our old
    // chain in the same way.
    s.previous_chain_length = s.send_count;
    s.send_count = 0;
    s.receive_count = 0;
    s.remote_public = m.sender_ratchet_key;
    // The old own secret matches the agreement the peer made for its sending chain. Only then is a
    // new pair drawn for our sending chain, whose root key builds on the one just derived;
    // swapping the two halves would split the peers.
    auto dh_recv = x25519::agree(s.own_secret, m.sender_ratchet_key);
    if (!dh_recv) return std::unexpected(dh_recv.error());
    auto recv_step = kdf_rk(s.root_key, dh_recv->span());
    if (!recv_step) return std::unexpected(recv_step.error());
    s.root_key = recv_step->first;
    s.receiving_chain_key = recv_step->second;
    s.own_secret = x25519::generate_secret();
    s.own_public = x25519::public_key(s.own_secret);
    auto dh_send = x25519::agree(s.own_secret, m.sender_ratchet_key);
    if (!dh_send) return std::unexpected(dh_send.error());
    auto send_step = kdf_rk(s.root_key, dh_send->span());
    if (!send_step) return std::unexpected(send_step.error());
    s.root_key = send_step->first;
    s.sending_chain_key = send_step->second;
  }
  // Saves keys for earlier messages of the current chain. A number below receive_count skips
  // nothing, so a replay is tried with a later key and fails authentication.
  if (auto r = skip_message_keys(s, m.message_number, pending.new_keys_); !r) return std::unexpected(r.error());
  // Reached when a fresh sender gets a message bearing the very remote key it started with: no
  // step is taken and no receiving chain exists.
  if (!s.receiving_chain_key) return std::unexpected(CryptoError::ratchet_protocol("no receiving chain key"));
  auto [next_chain, message_key] = kdf_ck(*s.receiving_chain_key);
  s.receiving_chain_key = next_chain;
  ++s.receive_count;

  auto plain = decrypt_with_key(message_key, m);
  if (!plain) return std::unexpected(plain.error());
  pending.plaintext_ = std::move(*plain);
  pending.stage_ = std::move(s);
  return pending;
}

// Replaces the whole state with the staged copy, so no encrypt or other commit may come between
// decrypt_pending and this call, or its progress is lost. For a stored key it just removes that
// key, which makes it single use.
void DoubleRatchet::commit(Pending&& pending) {
  if (pending.used_stored_key_) {
    if (auto it = skipped_.find(*pending.used_stored_key_); it != skipped_.end()) {
      skipped_order_.erase(it->second.age);
      skipped_.erase(it);
    }
    return;
  }
  if (!pending.stage_) return;
  state_ = std::move(*pending.stage_);
  for (const auto& [key_id, key] : pending.new_keys_) store_skipped(key_id, key);
}

std::expected<SecretBytes, CryptoError> DoubleRatchet::decrypt(const RatchetMessage& m) {
  auto pending = decrypt_pending(m);
  if (!pending) return std::unexpected(pending.error());
  // Taken out first, because commit receives the pending object by move.
  SecretBytes plain = pending->take_plaintext();
  commit(std::move(*pending));
  return plain;
}

namespace {

// Writes the low byte first on any host: 0x01020304 becomes 04 03 02 01. Neither put checks
// bounds; to_bytes must size the buffer exactly.
void put_u32(SecretBytes& out, std::size_t& pos, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.data()[pos++] = static_cast<uint8_t>(v >> (8 * i));
}

void put(SecretBytes& out, std::size_t& pos, std::span<const uint8_t> bytes) {
  std::memcpy(out.data() + pos, bytes.data(), bytes.size());
  pos += bytes.size();
}

// A cursor over the input. A read that runs past the end returns false and leaves both the
// position and the output unchanged.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> in) : in_(in) {}
  std::size_t remaining() const { return in_.size() - pos_; }
  bool bytes32(std::array<uint8_t, 32>& out) { return take(out.data(), 32); }
  bool secret32(SecretArray<32>& out) { return take(out.data(), 32); }
  bool byte(uint8_t& out) { return take(&out, 1); }
  bool u32(uint32_t& out) {
    uint8_t b[4];
    if (!take(b, 4)) return false;
    out = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
          static_cast<uint32_t>(b[3]) << 24;
    return true;
  }

 private:
  bool take(uint8_t* out, std::size_t n) {
    if (remaining() < n) return false;
    std::memcpy(out, in_.data() + pos_, n);
    pos_ += n;
    return true;
  }
  std::span<const uint8_t> in_;
  std::size_t pos_ = 0;
};

// Ratchet key 32, message number 4 and message key 32 bytes.
constexpr std::size_t kEntrySize = 68;

}  // namespace

// Optional fields follow a flag byte of 1 and are left out after a 0. The size sum must match the
// writes below one for one; its 16 covers the four 32-bit counters.
SecretBytes DoubleRatchet::to_bytes() const {
  const std::size_t size = 32 + 32 + 1 + (state_.remote_public ? 32 : 0) + 32 + 1 + (state_.sending_chain_key ? 32 : 0) + 1 +
                           (state_.receiving_chain_key ? 32 : 0) + 16 + skipped_.size() * kEntrySize;
  SecretBytes out(size);
  std::size_t pos = 0;
  put(out, pos, state_.own_secret.span());
  put(out, pos, state_.own_public);
  out.data()[pos++] = state_.remote_public ? 1 : 0;
  if (state_.remote_public) put(out, pos, *state_.remote_public);
  put(out, pos, state_.root_key.as_bytes());
  out.data()[pos++] = state_.sending_chain_key ? 1 : 0;
  if (state_.sending_chain_key) put(out, pos, state_.sending_chain_key->as_bytes());
  out.data()[pos++] = state_.receiving_chain_key ? 1 : 0;
  if (state_.receiving_chain_key) put(out, pos, state_.receiving_chain_key->as_bytes());
  put_u32(out, pos, state_.send_count);
  put_u32(out, pos, state_.receive_count);
  put_u32(out, pos, state_.previous_chain_length);
  put_u32(out, pos, static_cast<uint32_t>(skipped_.size()));
  // Oldest first, so a restored store drops the same keys first.
  for (const auto& [age, key_id] : skipped_order_) {
    put(out, pos, key_id.ratchet_key);
    put_u32(out, pos, key_id.message_number);
    put(out, pos, skipped_.at(key_id).key.as_bytes());
  }
  return out;
}

std::expected<DoubleRatchet, CryptoError> DoubleRatchet::from_bytes(std::span<const uint8_t> bytes) {
  const auto too_short = [] { return std::unexpected(CryptoError::serialization("ratchet state too short")); };
  // The smallest state has no optional fields and no stored keys: 32 + 32 + 1 + 32 + 1 + 1 + 16 =
  // 115 bytes.
  if (bytes.size() <= 114) return too_short();
  Reader rd(bytes);
  DoubleRatchet r;
  SecretArray<32> key;
  uint8_t flag = 0;
  if (!rd.secret32(r.state_.own_secret) || !rd.bytes32(r.state_.own_public) || !rd.byte(flag)) return too_short();
  if (flag == 1) {
    r.state_.remote_public.emplace();
    if (!rd.bytes32(*r.state_.remote_public)) return too_short();
  }
  if (!rd.secret32(key)) return too_short();
  r.state_.root_key = RootKey(key.span());
  if (!rd.byte(flag)) return too_short();
  if (flag == 1) {
    if (!rd.secret32(key)) return too_short();
    r.state_.sending_chain_key = ChainKey(key.span());
  }
  if (!rd.byte(flag)) return too_short();
  if (flag == 1) {
    if (!rd.secret32(key)) return too_short();
    r.state_.receiving_chain_key = ChainKey(key.span());
  }
  uint32_t entries = 0;
  if (!rd.u32(r.state_.send_count) || !rd.u32(r.state_.receive_count) || !rd.u32(r.state_.previous_chain_length) || !rd.u32(entries)) {
    return too_short();
  }
  // The stated count is capped by the whole entries that remain, so a huge count cannot force a
  // large allocation. A count of 10 with 140 bytes left reads 2 entries.
  const std::size_t present = std::min<std::size_t>(entries, rd.remaining() / kEntrySize);
  r.skipped_.reserve(std::min<std::size_t>(present, kMaxSkip));
  for (std::size_t i = 0; i < present; ++i) {
    SkippedKeyId id;
    // These results need no check, as the cap on present guarantees the bytes.
    rd.bytes32(id.ratchet_key);
    rd.u32(id.message_number);
    rd.secret32(key);
    // Gives out new ages in input order and applies the kMaxSkip limit again.
    r.store_skipped(id, MessageKey(key.span()));
  }
  return r;
}

}  // namespace zolv_crypto::ratchet

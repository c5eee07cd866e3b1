/*
 * Turns a text into a sealed envelope and back through three nested layers: the plaintext framing,
 * the ratchet frame and the outer envelope. Sending builds the plaintext, encrypts it on a copy of
 * the ratchet, frames the result and seals it with the sender's certificate. Receiving undoes this
 * from the outside in, checking each length before reading what it covers. The caller's ratchet is
 * the one state both paths change, and each replaces or commits it as its last step before
 * returning, so a returned error leaves it as it was.
 */
#include "zolv_ffi/messaging.hpp"

#include <cstring>

#include <sodium.h>

#include "zolv_crypto/clock.hpp"
#include "zolv_crypto/hex.hpp"
#include "zolv_crypto/utf8.hpp"
#include "zolv_crypto/uuid.hpp"

namespace zolv_ffi::messaging {

namespace ss = zolv_crypto::sealed_sender;
using zolv_crypto::SecretBytes;

namespace {

constexpr std::size_t kUuidTextSize = 36;

void put_u32le(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint32_t get_u32le(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

std::unexpected<FfiError> framing(const char* text) { return std::unexpected(FfiError::serialization(text)); }

}  // namespace

// Layout: type byte, 32-bit big-endian text length, text, then up to two 36-character UUIDs. The
// reply identifier has no tag of its own and is found only by its place behind the message
// identifier, so it is dropped when message_id is no UUID. "yes" with both identifiers takes 5 + 3
// + 36 + 36 = 80 bytes.
SecretBytes build_text_plaintext(std::string_view text, std::string_view message_id, std::string_view reply_to_id) {
  const auto id = zolv_crypto::canonical_uuid(message_id);
  const auto reply = id ? zolv_crypto::canonical_uuid(reply_to_id) : std::nullopt;
  const std::size_t n = text.size();
  SecretBytes out(5 + n + (id ? kUuidTextSize : 0) + (reply ? kUuidTextSize : 0));
  uint8_t* p = out.data();
  p[0] = kPayloadTypeText;
  p[1] = static_cast<uint8_t>(n >> 24);
  p[2] = static_cast<uint8_t>(n >> 16);
  p[3] = static_cast<uint8_t>(n >> 8);
  p[4] = static_cast<uint8_t>(n);
  if (n != 0) std::memcpy(p + 5, text.data(), n);
  if (id) std::memcpy(p + 5 + n, id->data(), kUuidTextSize);
  if (reply) std::memcpy(p + 5 + n + kUuidTextSize, reply->data(), kUuidTextSize);
  return out;
}

// The header is 56 bytes: key 32, two counters of 4, nonce 12 and ciphertext length 4. Integers
// are little-endian here, unlike the length inside the plaintext.
std::vector<uint8_t> write_ratchet_frame(const RatchetMessage& m) {
  std::vector<uint8_t> out;
  out.reserve(56 + m.ciphertext.size());
  out.insert(out.end(), m.sender_ratchet_key.begin(), m.sender_ratchet_key.end());
  put_u32le(out, m.previous_chain_length);
  put_u32le(out, m.message_number);
  out.insert(out.end(), m.nonce.begin(), m.nonce.end());
  put_u32le(out, static_cast<uint32_t>(m.ciphertext.size()));
  out.insert(out.end(), m.ciphertext.begin(), m.ciphertext.end());
  return out;
}

std::expected<RatchetMessage, FfiError> read_ratchet_frame(std::span<const uint8_t> frame) {
  if (frame.size() < 56) return framing("ratchet message too short");
  // Held in 64 bits so that 56 + c cannot wrap even for a length of 0xffffffff. Bytes after the
  // ciphertext are ignored.
  const uint64_t c = get_u32le(frame.data() + 52);
  if (frame.size() < 56 + c) return framing("ciphertext truncated");
  RatchetMessage m;
  std::memcpy(m.sender_ratchet_key.data(), frame.data(), 32);
  m.previous_chain_length = get_u32le(frame.data() + 32);
  m.message_number = get_u32le(frame.data() + 36);
  std::memcpy(m.nonce.data(), frame.data() + 40, 12);
  m.ciphertext.assign(frame.begin() + 56, frame.begin() + 56 + static_cast<std::ptrdiff_t>(c));
  return m;
}

// The two length fields are at 44 and at 48 plus the certificate length. A 152-byte encrypted
// certificate therefore puts the payload at 52 + 152 = 204.
std::vector<uint8_t> write_envelope(const ss::SealedSenderMessage& s) {
  std::vector<uint8_t> out;
  out.reserve(52 + s.encrypted_certificate.size() + s.payload.size());
  out.insert(out.end(), s.ephemeral_public.begin(), s.ephemeral_public.end());
  out.insert(out.end(), s.nonce.begin(), s.nonce.end());
  put_u32le(out, static_cast<uint32_t>(s.encrypted_certificate.size()));
  out.insert(out.end(), s.encrypted_certificate.begin(), s.encrypted_certificate.end());
  put_u32le(out, static_cast<uint32_t>(s.payload.size()));
  out.insert(out.end(), s.payload.begin(), s.payload.end());
  return out;
}

std::expected<EnvelopeView, FfiError> read_envelope(std::span<const uint8_t> e) {
  // 48 bytes cover the certificate length at 44. The next check covers the payload length at 48 +
  // l, so neither field is read before its bytes are known to exist.
  if (e.size() < 48) return framing("sealed message too short");
  const uint64_t l = get_u32le(e.data() + 44);  // 64-bit sums cannot wrap
  if (e.size() < 52 + l) return framing("cert truncated");
  const uint64_t p = get_u32le(e.data() + 48 + l);
  if (e.size() < 52 + l + p) return framing("envelope truncated");
  return EnvelopeView{e.subspan<0, 32>(), e.subspan<32, 12>(), e.subspan(48, l), e.subspan(52 + l, p)};
}

std::expected<EncryptedOutgoing, FfiError> encrypt_text_message(const OutgoingTextMessage& message,
                                                                DoubleRatchet& send_ratchet,
                                                                const SenderCertificate& certificate,
                                                                std::span<const uint8_t, 32> recipient_identity_public) {
  const std::size_t reply_bytes = zolv_crypto::canonical_uuid(message.reply_to_id) ? kUuidTextSize : 0;
  // Room for the message identifier is reserved even when it is no UUID and will not be sent. The
  // check has to come before the build, which stores the length in only 32 bits.
  if (message.text.size() > kMaxPlaintextSize - 5 - kUuidTextSize - reply_bytes) {
    return framing("text too long");
  }
  const SecretBytes plain = build_text_plaintext(message.text, message.message_id, message.reply_to_id);
  // Work on a copy so that a failure anywhere leaves the caller's chain where it was.
  DoubleRatchet next = send_ratchet;
  auto encrypted = next.encrypt(plain.span());
  if (!encrypted) return std::unexpected(FfiError::crypto(encrypted.error()));
  auto sealed = ss::seal(certificate, recipient_identity_public, write_ratchet_frame(*encrypted));
  if (!sealed) return std::unexpected(FfiError::crypto(sealed.error()));
  // The identifier as it travels: a UUID in lower case, so the caller stores what the peer names.
  EncryptedOutgoing out{zolv_crypto::canonical_uuid(message.message_id).value_or(message.message_id),
                        write_envelope(*sealed)};
  // Reached only once both encryption and sealing have succeeded. Sending again from the old state
  // would reuse the same message key.
  send_ratchet = std::move(next);
  return out;
}

std::expected<DecryptedTextMessage, FfiError> decrypt_received_message(
    std::span<const uint8_t> envelope, const zolv_crypto::SecretArray<32>& identity_secret, DoubleRatchet& recv_ratchet,
    std::string_view conversation_id, std::optional<std::array<uint8_t, 32>> expected_sender) {
  auto view = read_envelope(envelope);
  if (!view) return std::unexpected(view.error());
  auto cert = ss::unseal_certificate(identity_secret, view->ephemeral_public, view->nonce, view->encrypted_certificate);
  if (!cert) return std::unexpected(FfiError::crypto(cert.error()));
  // The comparison runs in constant time and is skipped when the caller names no expected sender.
  // It comes before the ratchet is used, so a message from another identity costs no ratchet work.
  if (expected_sender && sodium_memcmp(expected_sender->data(), cert->identity_key.data(), 32) != 0) {
    return std::unexpected(FfiError::crypto(
        zolv_crypto::CryptoError::invalid_sender_certificate("sender identity key does not match the session")));
  }
  auto frame = read_ratchet_frame(view->payload);
  if (!frame) return std::unexpected(frame.error());

  // All-or-nothing: the ratchet moves only if the plaintext reads as a text too.
  auto pending = recv_ratchet.decrypt_pending(*frame);
  if (!pending) return std::unexpected(FfiError::crypto(pending.error()));
  const std::span<const uint8_t> p = pending->plaintext().span();
  // The type byte and the length are read without further checks below, so all five header bytes
  // must be present.
  if (p.size() < 5) return framing("payload too short");
  if (p[0] != kPayloadTypeText) {
    return std::unexpected(FfiError::serialization("unexpected payload type: " + std::to_string(p[0]) +
                                                   " (expected TEXT=0)"));
  }
  const uint64_t n = static_cast<uint64_t>(p[1]) << 24 | static_cast<uint64_t>(p[2]) << 16 |
                     static_cast<uint64_t>(p[3]) << 8 | static_cast<uint64_t>(p[4]);
  if (p.size() < 5 + n) return framing("text truncated");
  const auto text = p.subspan(5, n);
  if (!zolv_crypto::utf8::is_valid(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()))) {
    return framing("invalid UTF-8 in text");
  }

  DecryptedTextMessage out;
  const auto trailer = p.subspan(5 + n);
  std::optional<std::string> sender_id;
  // A trailer that is too short or holds no UUID is no error: the message simply counts as having
  // no identifier.
  if (trailer.size() >= kUuidTextSize) {
    sender_id = zolv_crypto::canonical_uuid(
        std::string_view(reinterpret_cast<const char*>(trailer.data()), kUuidTextSize));
  }
  // Without a valid first identifier the second 36 bytes have no known meaning, so they are not
  // looked at.
  if (sender_id && trailer.size() >= 2 * kUuidTextSize) {
    out.reply_to_id = zolv_crypto::canonical_uuid(
        std::string_view(reinterpret_cast<const char*>(trailer.data() + kUuidTextSize), kUuidTextSize));
  }
  out.message_id = sender_id ? std::move(*sender_id) : zolv_crypto::new_uuid_v4();
  out.conversation_id = std::string(conversation_id);
  out.sender_identity = zolv_crypto::hex_encode(cert->identity_key);
  out.text.assign(reinterpret_cast<const char*>(text.data()), text.size());
  const int64_t now = zolv_crypto::now_unix_seconds();
  // A clock set before 1970 gives 0 instead of wrapping to a huge unsigned value.
  out.received_at = now > 0 ? static_cast<uint64_t>(now) : 0;
  // text and trailer point into the plaintext held by pending, so their contents must be copied
  // into out before this move.
  recv_ratchet.commit(std::move(*pending));
  return out;  // the plaintext buffer is wiped as `pending` goes
}

}  // namespace zolv_ffi::messaging

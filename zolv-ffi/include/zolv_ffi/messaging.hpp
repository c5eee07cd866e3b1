#pragma once
// The text-message envelope: a text framed into a plaintext, ratchet-encrypted, with the sender's
// certificate sealed beside it; and the way back, checking every length before reading.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zolv_crypto/ratchet.hpp"
#include "zolv_crypto/sealed_sender.hpp"
#include "zolv_crypto/secret.hpp"
#include "zolv_ffi/error.hpp"

namespace zolv_ffi::messaging {

using zolv_crypto::ratchet::DoubleRatchet;
using zolv_crypto::ratchet::RatchetMessage;
using zolv_crypto::sealed_sender::SenderCertificate;

inline constexpr uint8_t kPayloadTypeText = 0;
// Largest plaintext a sender builds, so one message always fits one request.
inline constexpr std::size_t kMaxPlaintextSize = 16'000'000;

struct OutgoingTextMessage {
  std::string message_id;  // travels after the text when it is a UUID, so the peer can name the message
  std::string conversation_id;
  std::string text;
  // The message this one answers; travels after the identifier when both are UUIDs.
  std::string reply_to_id = {};
};

struct EncryptedOutgoing {
  std::string message_id;  // as sent: a UUID in lower case, anything else unchanged
  std::vector<uint8_t> envelope;
};

struct DecryptedTextMessage {
  std::string message_id;  // the sender's identifier when it sent a well-formed UUID, else a fresh one
  std::string conversation_id;
  std::string sender_identity;  // certificate identity key, 64 lower-case hex digits
  std::string text;
  uint64_t received_at = 0;  // Unix seconds
  std::optional<std::string> reply_to_id;  // when the sender named a well-formed UUID after its identifier
};

// Both calls change the ratchet only when they succeed.
std::expected<EncryptedOutgoing, FfiError> encrypt_text_message(const OutgoingTextMessage& message,
                                                                DoubleRatchet& send_ratchet,
                                                                const SenderCertificate& certificate,
                                                                std::span<const uint8_t, 32> recipient_identity_public);

// With `expected_sender`, an envelope whose certificate names another identity key fails with
// InvalidSenderCertificate "sender identity key does not match the session".
std::expected<DecryptedTextMessage, FfiError> decrypt_received_message(
    std::span<const uint8_t> envelope, const zolv_crypto::SecretArray<32>& identity_secret, DoubleRatchet& recv_ratchet,
    std::string_view conversation_id, std::optional<std::array<uint8_t, 32>> expected_sender = std::nullopt);

// Byte forms, exposed for tests and tools.
struct EnvelopeView {
  std::span<const uint8_t, 32> ephemeral_public;
  std::span<const uint8_t, 12> nonce;
  std::span<const uint8_t> encrypted_certificate;
  std::span<const uint8_t> payload;
};

std::vector<uint8_t> write_ratchet_frame(const RatchetMessage& message);
std::expected<RatchetMessage, FfiError> read_ratchet_frame(std::span<const uint8_t> frame);
std::vector<uint8_t> write_envelope(const zolv_crypto::sealed_sender::SealedSenderMessage& sealed);
std::expected<EnvelopeView, FfiError> read_envelope(std::span<const uint8_t> envelope);

// The plaintext of a text: type byte, big-endian length, text, then the message identifier (if a
// UUID) and after it the identifier of the message answered (if both are UUIDs). Readers ignore
// bytes after the text they do not know, so older peers still read the text.
zolv_crypto::SecretBytes build_text_plaintext(std::string_view text, std::string_view message_id,
                                              std::string_view reply_to_id = {});

}  // namespace zolv_ffi::messaging

// The encryption demonstration: one text through the whole envelope path and back, inside the
// process, with keys drawn for the call alone. It touches no state and logs nothing.
#include <limits>

#include <zolv_crypto/primitives.hpp>
#include <zolv_crypto/ratchet.hpp>
#include <zolv_ffi/messaging.hpp>

#include "commands/groups.hpp"

namespace zolv_desktop_lib::commands {
namespace {

namespace x25519 = zolv_crypto::primitives::x25519;
namespace ed25519 = zolv_crypto::primitives::ed25519;
using zolv_crypto::ratchet::DoubleRatchet;

// Every byte of the demonstration root secret; the same on every call.
constexpr uint8_t kDemoRootByte = 0x5A;
constexpr std::string_view kDemoSentence =
    "Hi from ZOLV Desktop on Linux! This message is end-to-end encrypted with a sealed sender.";
// Counts bytes without the terminating null. Editing the sentence to another length stops the
// build until this number is changed as well.
static_assert(kDemoSentence.size() == 89);

// Plays both sides in one call. Every failing step returns an error prefixed with its name, so an
// answer with "success" is built only after the text has been decrypted.
asio::awaitable<CommandResult> crypto_demo(const Args&, ZolvState&, const AppHandle&) {
  zolv_crypto::SecretArray<32> root;
  std::fill(root.data(), root.data() + root.size(), kDemoRootByte);

  // Two separate key pairs: the ratchet pair links the two DoubleRatchet objects, the recipient
  // pair is for the envelope. In each, the sending side gets the public half and the receiving
  // side the secret half.
  const zolv_crypto::SecretArray<32> ratchet_secret = x25519::generate_secret();
  const auto ratchet_public = x25519::public_key(ratchet_secret);
  const zolv_crypto::SecretArray<32> recipient_secret = x25519::generate_secret();
  const auto recipient_public = x25519::public_key(recipient_secret);
  // Declared outside the block because only the public key is needed later; the secret's lifetime
  // ends with the block.
  std::array<uint8_t, 32> sender_identity{};
  {
    const zolv_crypto::SecretArray<32> sender_secret = x25519::generate_secret();
    sender_identity = x25519::public_key(sender_secret);
  }
  const ed25519::SigningKey signing = ed25519::SigningKey::generate();

  // Both ends must start from the same root and from matching halves of the ratchet pair, or the
  // receiving end could not derive the sender's keys.
  auto sending = DoubleRatchet::initialize_sender(root.span(), ratchet_public);
  if (!sending) co_return std::unexpected("ratchet init: " + sending.error().to_string());
  DoubleRatchet receiving = DoubleRatchet::initialize_receiver(root.span(), ratchet_secret);

  zolv_crypto::sealed_sender::SenderCertificate certificate;
  certificate.identity_key = sender_identity;
  certificate.signing_public_key = signing.verifying_key();
  // The signature covers 64 bytes: the identity key in bytes 0 to 31, then the signing public key
  // in bytes 32 to 63.
  std::array<uint8_t, 64> signed_bytes{};
  std::copy(sender_identity.begin(), sender_identity.end(), signed_bytes.begin());
  std::copy(certificate.signing_public_key.begin(), certificate.signing_public_key.end(), signed_bytes.begin() + 32);
  certificate.signature = signing.sign(signed_bytes);
  certificate.expires = std::numeric_limits<uint64_t>::max();

  const zolv_ffi::messaging::OutgoingTextMessage message{"desktop-demo-001", "demo-conv", std::string(kDemoSentence)};
  auto envelope = zolv_ffi::messaging::encrypt_text_message(message, *sending, certificate, recipient_public);
  if (!envelope) co_return std::unexpected("encrypt: " + envelope.error().to_string());
  // Takes the secret halves that match the encrypting call above, and the same conversation
  // identifier, "demo-conv".
  auto decrypted =
      zolv_ffi::messaging::decrypt_received_message(envelope->envelope, recipient_secret, receiving, "demo-conv");
  if (!decrypted) co_return std::unexpected("decrypt: " + decrypted.error().to_string());

  ordered_json document = ordered_json::object();
  document["success"] = true;
  // Taken from the decrypted message, not from kDemoSentence, so the caller sees what really came
  // through.
  document["text"] = decrypted->text;
  document["messageId"] = decrypted->message_id;
  document["platform"] = "desktop";
  // The answer is the document written out as text, not the JSON object itself.
  co_return ordered_json(to_json_text(document));
}

}  // namespace

void register_crypto_demo_commands(CommandTable& table) { table.add("crypto_demo", crypto_demo); }

}  // namespace zolv_desktop_lib::commands

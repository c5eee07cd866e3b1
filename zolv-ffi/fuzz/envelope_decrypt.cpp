// Envelope decryption takes bytes straight from peers. The first input byte picks how deep the rest
// goes: 0 = a whole envelope; 1 = a message body, encrypted under the real next message key so
// decompression and text parsing are reached; 2 = a ratchet frame, sealed with a valid certificate.
// Whatever happens, a failure must leave the receiving ratchet exactly as it was.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "zolv_crypto/primitives.hpp"
#include "zolv_crypto/random.hpp"
#include "zolv_ffi/messaging.hpp"

namespace {

using namespace zolv_crypto;
using namespace zolv_ffi::messaging;
namespace prim = zolv_crypto::primitives;

SecretArray<32> secret_of(uint8_t b) {
  std::array<uint8_t, 32> a;
  a.fill(b);
  return SecretArray<32>(std::span<const uint8_t, 32>(a));
}

// One fixed conversation that all inputs share. The stored first_key fits only the sender's first
// message, so this sender must not encrypt anything itself.
struct World {
  SecretArray<32> identity = secret_of(0x77);
  std::array<uint8_t, 32> identity_public = prim::x25519::public_key(identity);
  DoubleRatchet sender;
  DoubleRatchet receiver;
  SenderCertificate cert;
  keys::MessageKey first_key;

  static World make() {
    // The fixed seed makes the generated ratchet and signing keys the same on every run, so a
    // saved input meets the same keys again.
    DeterministicRandom rng(1);
    ScopedRandomSource scope(rng);
    std::array<uint8_t, 32> shared;
    shared.fill(0x11);
    auto recv_secret = secret_of(0x22);
    World w{.sender = *DoubleRatchet::initialize_sender(shared, prim::x25519::public_key(recv_secret)),
            .receiver = DoubleRatchet::initialize_receiver(shared, recv_secret)};
    const auto signer = prim::ed25519::SigningKey::generate();
    w.cert.identity_key = prim::x25519::public_key(secret_of(0x55));
    w.cert.signing_public_key = signer.verifying_key();
    std::array<uint8_t, 64> msg{};
    std::memcpy(msg.data(), w.cert.identity_key.data(), 32);
    std::memcpy(msg.data() + 32, w.cert.signing_public_key.data(), 32);
    w.cert.signature = signer.sign(msg);
    // Unsealing accepts an expiry of 0, so the certificate does not go stale between runs.
    w.cert.expires = 0;
    // This derives the message key from the chain key directly, without calling encrypt, which
    // would move the sender's chain on.
    w.first_key = zolv_crypto::ratchet::kdf_ck(*w.sender.sending_chain_key()).second;
    return w;
  }
};

std::vector<uint8_t> seal_frame(const World& w, std::vector<uint8_t> frame) {
  auto sealed = sealed_sender::seal(w.cert, w.identity_public, std::move(frame));
  if (!sealed) std::abort();
  return write_envelope(*sealed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const World world = World::make();
  if (size == 0) return 0;
  const std::span<const uint8_t> rest(data + 1, size - 1);
  std::vector<uint8_t> envelope;
  // The remainder spreads all byte values over the three depths: 0 and 3 give a whole envelope, 4
  // a message body and 5 a ratchet frame.
  switch (data[0] % 3) {
    case 0:
      envelope.assign(rest.begin(), rest.end());
      break;
    case 1: {
      RatchetMessage m;
      m.sender_ratchet_key = world.sender.own_ratchet_public();
      // The nonce travels in the frame, so a fixed value works as long as encryption and frame use
      // the same one.
      m.nonce.fill(0x48);
      auto ct = prim::aes_gcm::encrypt(world.first_key.as_bytes(), m.nonce, rest);
      if (!ct) return 0;
      m.ciphertext = std::move(*ct);
      envelope = seal_frame(world, write_ratchet_frame(m));
      break;
    }
    default:
      envelope = seal_frame(world, std::vector<uint8_t>(rest.begin(), rest.end()));
  }
  // Each input gets its own copy, since a message that decrypts moves the ratchet on and would
  // otherwise change what later inputs meet.
  DoubleRatchet receiver = world.receiver;
  const auto before = receiver.to_bytes();
  auto r = decrypt_received_message(envelope, world.identity, receiver, "fuzz");
  if (!r) {
    const auto after = receiver.to_bytes();
    // Sizes are compared first, so memcmp does not read past a shorter state. A success skips this
    // check, because there the ratchet is meant to change.
    if (before.size() != after.size() || std::memcmp(before.data(), after.data(), before.size()) != 0) std::abort();
  }
  return 0;
}

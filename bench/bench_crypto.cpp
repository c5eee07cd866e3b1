// Per-message cost of a 100-byte text, end to end, against the primitives that one message needs.
// The goal: the end-to-end figure stays within 1.3x of the matching "PrimitiveSum" figure, which
// runs exactly the primitive calls of one message back to back.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include <zolv_crypto/compression.hpp>
#include <zolv_crypto/primitives.hpp>
#include <zolv_crypto/ratchet.hpp>
#include <zolv_crypto/sealed_sender.hpp>
#include <zolv_crypto/uuid.hpp>
#include <zolv_ffi/messaging.hpp>

#include "zolv_desktop_lib/logging.hpp"
#include "zolv_desktop_lib/session.hpp"

namespace {

using namespace zolv_crypto;
namespace prim = zolv_crypto::primitives;
using zolv_desktop_lib::SessionManager;

const std::string kText(100, 't');
const std::span<const uint8_t> kTextBytes(reinterpret_cast<const uint8_t*>(kText.data()), kText.size());

SecretArray<32> secret_of(uint8_t b) {
  std::array<uint8_t, 32> a;
  a.fill(b);
  return SecretArray<32>(std::span<const uint8_t, 32>(a));
}

void quiet_logs() {
  zolv_desktop_lib::logging::Filter f;
  f.default_level = spdlog::level::err;
  zolv_desktop_lib::logging::set_filter(f);
}

// Full road through two session managers: encrypt_for_peer, then decrypt_from_peer.
void BM_Message_SteadyState(benchmark::State& state) {
  quiet_logs();
  SessionManager a = SessionManager::create();
  SessionManager b = SessionManager::create();
  auto ack = b.handle_handshake_init("A", a.create_handshake_init("B"));
  if (!ack || !a.handle_handshake_ack("B", *ack)) {
    state.SkipWithError("handshake failed");
    return;
  }
  const std::string id = new_uuid_v4();
  // One message first, so the receiver's single ratchet step is behind us.
  auto first = a.encrypt_for_peer("B", kText, "c", id);
  if (!first || !b.decrypt_from_peer("A", *first, "c")) {
    state.SkipWithError("first message failed");
    return;
  }
  for (auto _ : state) {
    auto env = a.encrypt_for_peer("B", kText, "c", id);
    auto out = b.decrypt_from_peer("A", *env, "c");
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_Message_SteadyState);

// Every message from a new sending key pair: the sender's ratchet is initialised for the message
// and the receiver takes a full DH ratchet step to open it.
void BM_Message_DhStepEveryMessage(benchmark::State& state) {
  const auto shared = secret_of(0x11);
  const auto recv_secret = secret_of(0x22);
  const auto recv_public = prim::x25519::public_key(recv_secret);
  const auto identity = secret_of(0x77);
  const auto identity_public = prim::x25519::public_key(identity);
  zolv_desktop_lib::LocalIdentity sender_id = zolv_desktop_lib::LocalIdentity::generate();
  const auto cert = sender_id.sender_cert();
  const auto fresh_receiver = ratchet::DoubleRatchet::initialize_receiver(shared.span(), recv_secret);
  const std::string id = new_uuid_v4();
  for (auto _ : state) {
    auto send = ratchet::DoubleRatchet::initialize_sender(shared.span(), recv_public);
    auto recv = fresh_receiver;
    auto env = zolv_ffi::messaging::encrypt_text_message({id, "c", kText}, *send, cert, identity_public);
    auto out = zolv_ffi::messaging::decrypt_received_message(env->envelope, identity, recv, "c");
    if (!out) state.SkipWithError("decrypt failed");
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_Message_DhStepEveryMessage);

// --- the primitives, one at a time -------------------------------------------------------------

void BM_X25519_PublicKey(benchmark::State& state) {
  const auto s = secret_of(0x42);
  for (auto _ : state) benchmark::DoNotOptimize(prim::x25519::public_key(s));
}
BENCHMARK(BM_X25519_PublicKey);

void BM_X25519_Agree(benchmark::State& state) {
  const auto s = secret_of(0x42);
  const auto p = prim::x25519::public_key(secret_of(0x43));
  for (auto _ : state) benchmark::DoNotOptimize(prim::x25519::agree(s, p));
}
BENCHMARK(BM_X25519_Agree);

void BM_Hkdf_32(benchmark::State& state) {
  const auto ikm = secret_of(1);
  for (auto _ : state) benchmark::DoNotOptimize(prim::hkdf::derive_key_256(std::nullopt, ikm.span(), sealed_sender::kInfo));
}
BENCHMARK(BM_Hkdf_32);

void BM_Hkdf_64(benchmark::State& state) {
  const auto ikm = secret_of(1);
  const auto salt = secret_of(2);
  for (auto _ : state) {
    benchmark::DoNotOptimize(prim::hkdf::derive_key(std::span<const uint8_t>(salt.span()), ikm.span(), ratchet::kRootInfo, 64));
  }
}
BENCHMARK(BM_Hkdf_64);

void BM_Hmac_1Byte(benchmark::State& state) {
  const auto key = secret_of(3);
  const uint8_t one[1] = {1};
  std::array<uint8_t, 32> out{};
  for (auto _ : state) {
    prim::hmac_sha256(key.span(), one, out);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_Hmac_1Byte);

void BM_AesGcm_Encrypt(benchmark::State& state) {
  const auto key = secret_of(4);
  std::array<uint8_t, 12> nonce{};
  const std::vector<uint8_t> pt(static_cast<std::size_t>(state.range(0)), 0x61);
  for (auto _ : state) benchmark::DoNotOptimize(prim::aes_gcm::encrypt(key.span(), nonce, pt));
}
BENCHMARK(BM_AesGcm_Encrypt)->Arg(136)->Arg(160);

void BM_AesGcm_Decrypt(benchmark::State& state) {
  const auto key = secret_of(4);
  std::array<uint8_t, 12> nonce{};
  const std::vector<uint8_t> pt(static_cast<std::size_t>(state.range(0)), 0x61);
  const auto ct = *prim::aes_gcm::encrypt(key.span(), nonce, pt);
  for (auto _ : state) benchmark::DoNotOptimize(prim::aes_gcm::decrypt(key.span(), nonce, ct));
}
BENCHMARK(BM_AesGcm_Decrypt)->Arg(136)->Arg(160);

void BM_Zstd_Compress(benchmark::State& state) {
  const auto plain = zolv_ffi::messaging::build_text_plaintext(kText, new_uuid_v4());
  for (auto _ : state) benchmark::DoNotOptimize(compression::compress(plain.span()));
}
BENCHMARK(BM_Zstd_Compress);

void BM_Zstd_Decompress(benchmark::State& state) {
  const auto plain = zolv_ffi::messaging::build_text_plaintext(kText, new_uuid_v4());
  const auto frame = *compression::compress(plain.span());
  for (auto _ : state) benchmark::DoNotOptimize(compression::decompress(frame));
}
BENCHMARK(BM_Zstd_Decompress);

void BM_Ed25519_Verify(benchmark::State& state) {
  const auto signer = prim::ed25519::SigningKey::from_seed(secret_of(5).span());
  std::array<uint8_t, 64> msg{};
  const auto sig = signer.sign(msg);
  for (auto _ : state) benchmark::DoNotOptimize(prim::ed25519::verify(signer.verifying_key(), msg, sig));
}
BENCHMARK(BM_Ed25519_Verify);

// --- the primitive sums ------------------------------------------------------------------------

struct SumInputs {
  SecretArray<32> s1 = secret_of(0x31), s2 = secret_of(0x32);
  std::array<uint8_t, 32> p = prim::x25519::public_key(secret_of(0x33));
  SecretArray<32> key = secret_of(0x34);
  std::array<uint8_t, 12> nonce{};
  SecretBytes plain = zolv_ffi::messaging::build_text_plaintext(kText, new_uuid_v4());
  std::array<uint8_t, 136> cert{};
  prim::ed25519::SigningKey signer = prim::ed25519::SigningKey::from_seed(secret_of(5).span());
  std::array<uint8_t, 64> signed_part{};
  prim::ed25519::Signature sig = signer.sign(signed_part);
};

// What a steady-state message costs in primitives: sender chain step (2 HMAC), compress, encrypt
// body, seal (ephemeral key, agreement, HKDF, encrypt certificate); receiver unseal (agreement,
// HKDF, decrypt certificate, verify signature), chain step (2 HMAC), decrypt body, decompress.
void steady_primitives(SumInputs& in) {
  std::array<uint8_t, 32> mac{};
  const uint8_t one[1] = {1}, two[1] = {2};
  prim::hmac_sha256(in.key.span(), one, mac);
  prim::hmac_sha256(in.key.span(), two, mac);
  auto frame = compression::compress(in.plain.span());
  auto body_ct = prim::aes_gcm::encrypt(in.key.span(), in.nonce, *frame);
  benchmark::DoNotOptimize(prim::x25519::public_key(in.s1));
  auto dh1 = prim::x25519::agree(in.s1, in.p);
  auto k1 = prim::hkdf::derive_key_256(std::nullopt, dh1->span(), sealed_sender::kInfo);
  auto cert_ct = prim::aes_gcm::encrypt(k1->span(), in.nonce, in.cert);
  auto dh2 = prim::x25519::agree(in.s2, in.p);
  auto k2 = prim::hkdf::derive_key_256(std::nullopt, dh2->span(), sealed_sender::kInfo);
  benchmark::DoNotOptimize(prim::aes_gcm::decrypt(k1->span(), in.nonce, *cert_ct));
  benchmark::DoNotOptimize(prim::ed25519::verify(in.signer.verifying_key(), in.signed_part, in.sig));
  prim::hmac_sha256(in.key.span(), one, mac);
  prim::hmac_sha256(in.key.span(), two, mac);
  auto body = prim::aes_gcm::decrypt(in.key.span(), in.nonce, *body_ct);
  benchmark::DoNotOptimize(compression::decompress(body->span()));
  benchmark::DoNotOptimize(k2);
}

void BM_PrimitiveSum_SteadyState(benchmark::State& state) {
  SumInputs in;
  for (auto _ : state) steady_primitives(in);
}
BENCHMARK(BM_PrimitiveSum_SteadyState);

// Steady state plus the DH work of a ratchet step on both sides: the sender's new key pair,
// agreement and root step; the receiver's two agreements, two root steps and new key pair.
void BM_PrimitiveSum_DhStepEveryMessage(benchmark::State& state) {
  SumInputs in;
  for (auto _ : state) {
    steady_primitives(in);
    for (int i = 0; i < 2; ++i) benchmark::DoNotOptimize(prim::x25519::public_key(in.s1));
    for (int i = 0; i < 3; ++i) {
      auto dh = prim::x25519::agree(in.s2, in.p);
      benchmark::DoNotOptimize(
          prim::hkdf::derive_key(std::span<const uint8_t>(in.key.span()), dh->span(), ratchet::kRootInfo, 64));
    }
  }
}
BENCHMARK(BM_PrimitiveSum_DhStepEveryMessage);

}  // namespace

BENCHMARK_MAIN();

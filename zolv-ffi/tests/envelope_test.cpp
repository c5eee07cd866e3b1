/*
 * Checks the message path from text to envelope and back, against fixed envelopes and against
 * pairs of ratchets built from fixed keys. Most failure cases serialise the ratchet before and
 * after the call and compare the bytes, which shows that a refused message used nothing up.
 * Damaged envelopes are made by overwriting length fields at known offsets, and an oversized
 * compressed body is built by hand and opened in a child process to measure memory. The last test
 * pins the error texts that the other cases compare against.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include <string>

#include <zstd.h>

#include "../../zolv-crypto/tests/test_util.hpp"
#include "zolv_crypto/hex.hpp"
#include "zolv_crypto/primitives.hpp"
#include "zolv_crypto/uuid.hpp"
#include "zolv_ffi/messaging.hpp"
#include "zolv_identity/error.hpp"

using namespace zolv_crypto;
using namespace zolv_ffi;
using namespace zolv_ffi::messaging;
using namespace zolv_test;
namespace prim = zolv_crypto::primitives;
namespace ss = zolv_crypto::sealed_sender;

namespace {

// Fixed inputs of the shared envelope vectors.
const char* kEnv0 =
    "219e4d800da968d2a5fcb009c784f4746c7138edb9ee4844b739e830b05cf4248888888888888888888888889800000025aed03a09095f331ce10afdd9c29748a2cc1f43d7305f7f6a0642232f2cd4ec5ef29deb81933bc6bf96fd348f436a78bc7173ac8a68aeb3bb09873d0190851d30b347dfc86c18a92bd3cc71a5538e2d8e11fa2999eac6651ea00c8319f2c31c354e9879849a4c53d31b88ed3f9ab02f127f7c484619eff1206c77f663a9af665f69b5fe5d20ee85aba46f35a0d2e63aad91236e3ccbe0005b0000007b0d47d93427f8311160781c7c733fd89f88970aef490d8aa0ee19a4cb8a1b1400000000000000004444444444444444444444442300000011912d6439c1e6223b3b4f6da583855f064a022513d55c0ebe5472f254a25d0120e0dc";
const char* kEnv1 =
    "219e4d800da968d2a5fcb009c784f4746c7138edb9ee4844b739e830b05cf4248888888888888888888888889800000025aed03a09095f331ce10afdd9c29748a2cc1f43d7305f7f6a0642232f2cd4ec5ef29deb81933bc6bf96fd348f436a78bc7173ac8a68aeb3bb09873d0190851d30b347dfc86c18a92bd3cc71a5538e2d8e11fa2999eac6651ea00c8319f2c31c354e9879849a4c53d31b88ed3f9ab02f127f7c484619eff1206c77f663a9af665f69b5fe5d20ee85aba46f35a0d2e63aad91236e3ccbe000600000007b0d47d93427f8311160781c7c733fd89f88970aef490d8aa0ee19a4cb8a1b140000000001000000454545454545454545454545280000002fd86fe63f7c2df1cb95e2a5f1a7d98d57697710e46b05b3cfeb9e798460fb8bea6c37abe1dc992f";
const char* kEnvType1 =
    "219e4d800da968d2a5fcb009c784f4746c7138edb9ee4844b739e830b05cf4248888888888888888888888889800000025aed03a09095f331ce10afdd9c29748a2cc1f43d7305f7f6a0642232f2cd4ec5ef29deb81933bc6bf96fd348f436a78bc7173ac8a68aeb3bb09873d0190851d30b347dfc86c18a92bd3cc71a5538e2d8e11fa2999eac6651ea00c8319f2c31c354e9879849a4c53d31b88ed3f9ab02f127f7c484619eff1206c77f663a9af665f69b5fe5d20ee85aba46f35a0d2e63aad91236e3ccbe000580000007b0d47d93427f8311160781c7c733fd89f88970aef490d8aa0ee19a4cb8a1b14000000000000000046464646464646464646464620000000c0d1070d1c67bd1a07b5fb9a4de8e7b76710cb7737cf2d786f0351d99ba6b2e8";
const char* kEnvBadUtf8 =
    "219e4d800da968d2a5fcb009c784f4746c7138edb9ee4844b739e830b05cf4248888888888888888888888889800000025aed03a09095f331ce10afdd9c29748a2cc1f43d7305f7f6a0642232f2cd4ec5ef29deb81933bc6bf96fd348f436a78bc7173ac8a68aeb3bb09873d0190851d30b347dfc86c18a92bd3cc71a5538e2d8e11fa2999eac6651ea00c8319f2c31c354e9879849a4c53d31b88ed3f9ab02f127f7c484619eff1206c77f663a9af665f69b5fe5d20ee85aba46f35a0d2e63aad91236e3ccbe000580000007b0d47d93427f8311160781c7c733fd89f88970aef490d8aa0ee19a4cb8a1b140000000000000000474747474747474747474747200000000d6784711b154c95c8955dab0e7589de670eb435f80fac037eb0e01c0f3146f6";
// Hex of the X25519 public key that belongs to secret_of(0x55), which vector_certificate puts in
// the certificate.
const char* kSenderIdentity = "38ab664bd86f77d7e66bdd9ae0792913a94fd8b33a1260027e4b46c1f4884c67";
// A fixed seed makes the certificate the same on each run, since Ed25519 signatures involve no
// randomness.
const char* kRfc8032Seed1 = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";

// Shares the 0x11 root with the senders in these tests, which are set up with the public key of
// secret_of(0x22). Both values must match or nothing decrypts.
DoubleRatchet vector_receiver() { return DoubleRatchet::initialize_receiver(filled<32>(0x11), secret_of(0x22)); }

// Serialised form of a ratchet, so that two states can be compared byte for byte.
std::vector<uint8_t> state(const DoubleRatchet& r) { return bytes_of(r.to_bytes()); }

// The certificate vouches for itself: the signing key signs the 64 bytes made of the identity key
// followed by its own public key. Swapping the two halves would give a signature over a different
// message.
SenderCertificate vector_certificate() {
  const auto seed = unhex(kRfc8032Seed1);
  const auto signer = prim::ed25519::SigningKey::from_seed(std::span<const uint8_t, 32>(seed.data(), 32));
  SenderCertificate c;
  c.identity_key = prim::x25519::public_key(secret_of(0x55));
  c.signing_public_key = signer.verifying_key();
  std::array<uint8_t, 64> msg{};
  std::copy(c.identity_key.begin(), c.identity_key.end(), msg.begin());
  std::copy(c.signing_public_key.begin(), c.signing_public_key.end(), msg.begin() + 32);
  c.signature = signer.sign(msg);
  c.expires = ss::kNeverExpires;
  return c;
}

// A sender/receiver pair with identity keys, for the round-trip cases.
struct Link {
  // Members are initialised in the order they are declared, so the secret has to stand before the
  // public key derived from it.
  SecretArray<32> recipient_secret = secret_of(0x77);
  std::array<uint8_t, 32> recipient_public = prim::x25519::public_key(recipient_secret);
  SenderCertificate cert = vector_certificate();
  DoubleRatchet send = *DoubleRatchet::initialize_sender(filled<32>(0x11), prim::x25519::public_key(secret_of(0x22)));
  DoubleRatchet recv = vector_receiver();

  // Moves send forward by one message per call. Failure is thrown, because a helper that returns a
  // value cannot use the ASSERT macros.
  std::vector<uint8_t> encrypt(const std::string& text, const std::string& id = new_uuid_v4()) {
    auto out = encrypt_text_message({id, "conv", text}, send, cert, recipient_public);
    if (!out) throw std::runtime_error(out.error().to_string());
    return out->envelope;
  }
  std::expected<DecryptedTextMessage, FfiError> decrypt(std::span<const uint8_t> envelope) {
    // No expected sender is passed, so the identity comparison is skipped here and the tests check
    // sender_identity themselves.
    return decrypt_received_message(envelope, recipient_secret, recv, "conv");
  }
};

// Overwrites four bytes in place at offset at, leaving the envelope's size as it was, to forge a
// length field.
void put_u32le(std::vector<uint8_t>& v, std::size_t at, uint32_t x) {
  for (int i = 0; i < 4; ++i) v[at + i] = static_cast<uint8_t>(x >> (8 * i));
}

}  // namespace

// env0 is what a fresh sender produces first. In the reversed run it must still open after env1
// has already moved the receiver on, so the ratchet has to keep the key of the message it passed
// over.
TEST(EnvelopeVectors, DecryptInEitherOrder) {
  const auto env0 = unhex(kEnv0), env1 = unhex(kEnv1);
  for (bool reversed : {false, true}) {
    auto recv = vector_receiver();
    const auto identity = secret_of(0x77);
    // Naming order inside its own initialiser is fine, as decltype uses only its type. Both
    // branches need that type spelled out because a braced list has none of its own.
    const std::vector<std::pair<const std::vector<uint8_t>*, std::string>> order =
        reversed ? decltype(order){{&env1, "wörld ✓"}, {&env0, "hello"}}
                 : decltype(order){{&env0, "hello"}, {&env1, "wörld ✓"}};
    for (const auto& [env, text] : order) {
      auto m = decrypt_received_message(*env, identity, recv, "c1");
      ASSERT_TRUE(m) << m.error().to_string();
      EXPECT_EQ(m->text, text);
      EXPECT_EQ(m->sender_identity, kSenderIdentity);
      EXPECT_EQ(m->conversation_id, "c1");
      // canonical_uuid gives an empty optional for anything but a UUID, so equality shows both
      // that the identifier is one and that it is already in canonical form.
      EXPECT_EQ(canonical_uuid(m->message_id), m->message_id);  // no identifier sent: a fresh one
    }
  }
}

// Both envelopes decrypt correctly and are refused only for what the plaintext holds. At that
// point a ratchet step is pending, and the unchanged state shows that it was dropped and not
// committed.
TEST(EnvelopeVectors, BadPlaintextsFailAndLeaveStateUnchanged) {
  const std::pair<const char*, const char*> cases[] = {
      {kEnvType1, "serialization error: unexpected payload type: 1 (expected TEXT=0)"},
      {kEnvBadUtf8, "serialization error: invalid UTF-8 in text"},
  };
  for (const auto& [hex, text] : cases) {
    auto recv = vector_receiver();
    const auto before = state(recv);
    auto m = decrypt_received_message(unhex(hex), secret_of(0x77), recv, "c");
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().to_string(), text);
    EXPECT_EQ(state(recv), before);
  }
}

TEST(EnvelopeVectors, SenderReproducesEnv0UpToFrameHeader) {
  // Values must be pushed in the order the code draws them: the first when the sender is
  // initialised, the second by the ratchet's encrypt and the last two by seal. An extra or
  // reordered draw would change the envelope.
  ScriptedRandom script;
  script.push(std::vector<uint8_t>(32, 0x33));  // sender ratchet secret
  script.push(std::vector<uint8_t>(12, 0x44));  // message nonce
  script.push(std::vector<uint8_t>(32, 0x66));  // seal ephemeral
  script.push(std::vector<uint8_t>(12, 0x88));  // certificate nonce
  // Has to be in place before initialize_sender, which already draws the first value.
  ScopedRandomSource scope(script);
  auto send = DoubleRatchet::initialize_sender(filled<32>(0x11), prim::x25519::public_key(secret_of(0x22)));
  ASSERT_TRUE(send);
  auto out = encrypt_text_message({"not-a-uuid", "c", "hello"}, *send, vector_certificate(),
                                  prim::x25519::public_key(secret_of(0x77)));
  ASSERT_TRUE(out);
  // Shows that nothing drew less than scripted, for example by skipping a nonce.
  EXPECT_TRUE(script.drained());
  // Identical up to the zstd frame header: the reference frame omits the content size, ours
  // states it. Everything before (seal, keys, nonces, lengths) and the frame magic must match.
  const std::string expected = kEnv0;
  const std::string got = hex_encode(out->envelope);
  ASSERT_EQ(got.size(), expected.size());
  // Two hex digits stand for each byte. The payload starts at 204, its ciphertext 56 bytes later
  // at 260, and the zstd magic takes 4 more, which gives 264. AES-GCM encrypts by XOR with a key
  // stream, so equal leading plaintext gives equal leading ciphertext even though later bytes
  // differ.
  EXPECT_EQ(got.substr(0, 2 * 264), expected.substr(0, 2 * 264));
  EXPECT_EQ(out->message_id, "not-a-uuid");
}

TEST(Envelope, RoundTripCarriesSenderIdentifierAndIdentity) {
  Link link;
  const std::string id = new_uuid_v4();
  const std::string text = "grüße, 👋";
  auto env = link.encrypt(text, id);
  EXPECT_EQ(env.size(), 204u + 56u + (env.size() - 260u));
  auto m = link.decrypt(env);
  ASSERT_TRUE(m) << m.error().to_string();
  EXPECT_EQ(m->text, text);
  EXPECT_EQ(m->message_id, id);
  EXPECT_EQ(m->sender_identity, kSenderIdentity);

  // Upper-case identifiers come back in the system's lower-case form; a non-UUID is not sent.
  auto upper = link.decrypt(link.encrypt("x", "0F8FAD5B-D9CB-469F-A165-70867728950E"));
  ASSERT_TRUE(upper);
  EXPECT_EQ(upper->message_id, "0f8fad5b-d9cb-469f-a165-70867728950e");
  auto none = link.decrypt(link.encrypt("x", "message-7"));
  ASSERT_TRUE(none);
  // The receiver cannot learn that an identifier was left out, so it makes up a new UUID, and the
  // two sides hold different identifiers for this message.
  EXPECT_NE(none->message_id, "message-7");
  EXPECT_TRUE(canonical_uuid(none->message_id));
}

TEST(Envelope, ReplyIdentifierTravelsAfterTheMessageIdentifier) {
  const std::string id = new_uuid_v4();
  const std::string answered = new_uuid_v4();
  struct Case {
    std::string message_id, reply_to_id;
    std::optional<std::string> arrives;
  };
  // The first two rows carry a reply identifier through, the second also folding it to lower case.
  // In the last row the reply is a valid UUID but is dropped with the message identifier.
  const Case cases[] = {
      {id, answered, answered},
      {id, "0F8FAD5B-D9CB-469F-A165-70867728950E", "0f8fad5b-d9cb-469f-a165-70867728950e"},
      {id, "", std::nullopt},
      {id, "not-a-uuid", std::nullopt},
      {"message-7", answered, std::nullopt},  // only after an identifier the reader can skip
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message_id + " / " + c.reply_to_id);
    // A new pair for each row keeps the rows independent, each starting with the first message of
    // its chain.
    Link link;
    auto env = encrypt_text_message({c.message_id, "conv", "yes", c.reply_to_id}, link.send, link.cert, link.recipient_public);
    ASSERT_TRUE(env);
    auto m = link.decrypt(env->envelope);
    ASSERT_TRUE(m) << m.error().to_string();
    EXPECT_EQ(m->text, "yes");
    EXPECT_EQ(m->reply_to_id, c.arrives);
  }
  // The bytes an older reader skips: text, identifier, then the answered identifier.
  const auto plain = bytes_of(build_text_plaintext("yes", id, answered));
  // The text ends at 5 + 3 = 8, the message identifier at 8 + 36 = 44 and the reply identifier at
  // 80.
  ASSERT_EQ(plain.size(), 5u + 3u + 36u + 36u);
  EXPECT_EQ(std::string(plain.begin() + 8, plain.begin() + 44), id);
  EXPECT_EQ(std::string(plain.begin() + 44, plain.end()), answered);
}

TEST(Envelope, PlaintextFramingUsesByteLengthBigEndian) {
  auto empty = build_text_plaintext("", "");
  EXPECT_EQ(bytes_of(empty), (std::vector<uint8_t>{0, 0, 0, 0, 0}));
  // Two characters of three UTF-8 bytes each: the length field says 6, not 2.
  auto multi = build_text_plaintext("✓✓", "");
  EXPECT_EQ(bytes_of(multi), (std::vector<uint8_t>{0, 0, 0, 0, 6, 0xe2, 0x9c, 0x93, 0xe2, 0x9c, 0x93}));
  Link link;
  auto m = link.decrypt(link.encrypt(""));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->text, "");
}

TEST(Envelope, FramingErrorsLeaveRatchetUntouched) {
  Link link;
  const auto good = link.encrypt("hello");
  // Size of the encrypted certificate in these envelopes, which places the payload length at 200,
  // the payload at 204 and the ciphertext length at 256. A certificate of another size would shift
  // these offsets, and the edits below would hit the wrong bytes.
  const auto cert_len = 152u;
  const std::size_t payload_at = 52 + cert_len;

  auto huge_cert_len = good;
  // The largest 32-bit value checks that the bounds are summed in 64 bits. In 32 bits, 52 +
  // 0xffffffff would wrap to 51 and pass the size check.
  put_u32le(huge_cert_len, 44, 0xffffffff);
  auto huge_payload_len = good;
  put_u32le(huge_payload_len, 48 + cert_len, 0xffffffff);
  auto huge_ct_len = good;
  // This edit lies in the payload, which plays no part in opening the certificate, so the envelope
  // gets as far as the frame parser.
  put_u32le(huge_ct_len, payload_at + 52, 0xffffffff);
  auto short_frame = good;
  put_u32le(short_frame, 48 + cert_len, 55);  // the payload is now 55 bytes of the frame

  // Each row is cut or edited to trip one particular check. 47 bytes is one short of the 48-byte
  // minimum, 100 is less than the 204 needed with the certificate, and losing the last byte leaves
  // the payload one short.
  const std::pair<std::vector<uint8_t>, std::string> cases[] = {
      {std::vector<uint8_t>(good.begin(), good.begin() + 47), "serialization error: sealed message too short"},
      {std::vector<uint8_t>(good.begin(), good.begin() + 100), "serialization error: cert truncated"},
      {huge_cert_len, "serialization error: cert truncated"},
      {std::vector<uint8_t>(good.begin(), good.end() - 1), "serialization error: envelope truncated"},
      {huge_payload_len, "serialization error: envelope truncated"},
      {short_frame, "serialization error: ratchet message too short"},
      {huge_ct_len, "serialization error: ciphertext truncated"},
  };
  const auto before = state(link.recv);
  for (const auto& [env, text] : cases) {
    auto m = link.decrypt(env);
    ASSERT_FALSE(m) << text;
    EXPECT_EQ(m.error().to_string(), text);
    EXPECT_EQ(state(link.recv), before) << text;
  }
  // Bytes after the payload are ignored.
  auto longer = good;
  longer.insert(longer.end(), {1, 2, 3});
  // This is still the first message of the chain, so opening it also shows that the failed
  // attempts above consumed no key.
  EXPECT_TRUE(link.decrypt(longer));
}

TEST(Envelope, WrongRecipientFailsCryptoWithRatchetUnchanged) {
  Link link;
  const auto env = link.encrypt("hi");
  const auto before = state(link.recv);
  // The certificate is opened first and needs the recipient's secret, so the wrong one fails
  // before the ratchet is involved.
  auto m = decrypt_received_message(env, secret_of(0x78), link.recv, "conv");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().to_string(),
            "crypto error: decryption failed: ciphertext is invalid or has been tampered with");
  EXPECT_EQ(state(link.recv), before);
}

TEST(Envelope, SenderRefusesOversizedTextAndKeepsChainOnFailure) {
  Link link;
  const auto before = state(link.send);
  // A text as long as the whole plaintext limit leaves no room for the five header bytes and the
  // identifier.
  auto big = encrypt_text_message({"", "c", std::string(kMaxPlaintextSize, 'a')}, link.send, link.cert,
                                  link.recipient_public);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind(), FfiError::Kind::Serialization);
  EXPECT_EQ(state(link.send), before);

  // The recipient key is used only by seal, which runs after the ratchet copy has encrypted. The
  // unchanged state therefore shows that the advanced copy was thrown away.
  auto low_order = encrypt_text_message({"", "c", "x"}, link.send, link.cert, filled<32>(0));
  ASSERT_FALSE(low_order);
  EXPECT_EQ(low_order.error().crypto_error()->kind(), CryptoError::Kind::InvalidKeyMaterial);
  EXPECT_EQ(state(link.send), before);
}

// 64 MiB of "a" as a valid text, compressed in a stream so the test itself never holds it.
TEST(Envelope, DecompressionBombIsRefusedWithinBoundedMemory) {
  Link link;
  const uint64_t n = 64ull << 20;
  std::vector<uint8_t> body;
  {
    ZSTD_CCtx* c = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, 3);
    // The same framing as build_text_plaintext, with 64 MiB giving the bytes 0, 4, 0, 0, 0. The
    // length agrees with the body that follows, so the framing itself would be no ground for
    // refusal.
    const uint8_t header[5] = {0, static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                               static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
    const std::vector<uint8_t> chunk(1 << 20, 'a');
    std::vector<uint8_t> out(ZSTD_CStreamOutSize());
    auto feed = [&](const uint8_t* p, std::size_t len, ZSTD_EndDirective mode) {
      ZSTD_inBuffer in{p, len, 0};
      for (;;) {
        ZSTD_outBuffer ob{out.data(), out.size(), 0};
        const std::size_t rest = ZSTD_compressStream2(c, &ob, &in, mode);
        ASSERT_FALSE(ZSTD_isError(rest));
        body.insert(body.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(ob.pos));
        // When ending, zstd returns how much is still to be flushed, so the loop runs until that
        // is 0. When continuing, it is enough that the input is used up, since zstd may hold
        // output back for the next call.
        if (mode == ZSTD_e_end ? rest == 0 : in.pos == in.size) break;
      }
    };
    feed(header, sizeof header, ZSTD_e_continue);
    for (int i = 0; i < 64; ++i) feed(chunk.data(), chunk.size(), ZSTD_e_continue);
    feed(nullptr, 0, ZSTD_e_end);
    ZSTD_freeCCtx(c);
  }
  // Shows that the body stays tiny on the wire, so only its expanded size is out of bounds.
  EXPECT_LT(body.size(), 8000u);

  // Encrypt the body under the sender's next message key, as the ratchet would.
  const auto send_state = state(link.send);
  // Reads the sending chain key straight out of the serialised state. Offset 130 depends on the
  // layout of to_bytes and must change with it.
  const auto chain = std::span<const uint8_t, 32>(send_state.data() + 130, 32);
  // Derives the message key without touching link.send, which stays at the start of its chain for
  // the last step of this test.
  auto [next, mk] = zolv_crypto::ratchet::kdf_ck(keys::ChainKey(chain));
  RatchetMessage m;
  m.sender_ratchet_key = link.send.own_ratchet_public();
  m.nonce = filled<12>(0x48);
  // The body is compressed already, so it is encrypted directly here. DoubleRatchet::encrypt would
  // compress it a second time.
  m.ciphertext = *prim::aes_gcm::encrypt(mk.as_bytes(), m.nonce, body);
  auto sealed = ss::seal(link.cert, link.recipient_public, write_ratchet_frame(m));
  ASSERT_TRUE(sealed);
  const auto env = write_envelope(*sealed);

  // Measure the peak in a child process, so earlier peaks of this process cannot hide growth.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The child works on its own copy of memory, so its decrypt call leaves the parent's link.recv
  // alone.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(fds[0]);
    rusage before_usage{}, after_usage{};
    getrusage(RUSAGE_SELF, &before_usage);
    auto r = link.decrypt(env);
    getrusage(RUSAGE_SELF, &after_usage);
    // ru_maxrss is a high-water mark, so the difference is how far decrypting raised the peak, in
    // KiB on Linux. -1 reports that the message was wrongly accepted.
    const long grown = r ? -1 : after_usage.ru_maxrss - before_usage.ru_maxrss;
    (void)!write(fds[1], &grown, sizeof grown);
    // Ends the child at once, without exit handlers or the rest of the test run, which belong to
    // the parent.
    _exit(0);
  }
  // With the parent's write end closed, a child that dies early makes the read return 0 instead of
  // blocking forever.
  close(fds[1]);
  long grown_kib = -2;
  ASSERT_EQ(read(fds[0], &grown_kib, sizeof grown_kib), static_cast<ssize_t>(sizeof grown_kib));
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_GE(grown_kib, 0) << "the child decrypted the bomb";
#ifndef __SANITIZE_ADDRESS__
  // The address sanitizer's shadow and quarantine add to the peak, so the size says nothing there.
  EXPECT_LT(grown_kib, 100 * 1024) << "peak RSS grew by " << grown_kib << " KiB";
#endif
  std::printf("peak RSS growth while refusing 64 MiB text: %ld KiB\n", grown_kib);

  // The parent repeats the attempt because the error text and the ratchet state of the child were
  // lost with it.
  const auto before = state(link.recv);
  auto r = link.decrypt(env);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "crypto error: decompression failed");
  EXPECT_EQ(state(link.recv), before);

  // The same chain still opens the next real message.
  auto ok = link.decrypt(link.encrypt("after"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->text, "after");
}

TEST(ErrorTexts, WrappedErrorsShowPrefixAndInnerText) {
  EXPECT_EQ(FfiError::crypto(CryptoError::decryption_failed()).to_string(),
            "crypto error: decryption failed: ciphertext is invalid or has been tampered with");
  EXPECT_EQ(FfiError::network("timeout").to_string(), "network error: timeout");
  EXPECT_EQ(FfiError::storage("disk").to_string(), "storage error: disk");
  EXPECT_EQ(FfiError::serialization("x").to_string(), "serialization error: x");
  EXPECT_EQ(FfiError::not_available("x").to_string(), "not available: x");
  using zolv_identity::IdentityError;
  // Two of the kinds are built without a detail and must print no colon after their text. Each row
  // is checked alone and again behind the prefix that FfiError adds.
  const std::pair<IdentityError, std::string> identity[] = {
      {{IdentityError::Kind::KeyGeneration, "x"}, "key generation failed: x"},
      {{IdentityError::Kind::SignatureVerification}, "signature verification failed"},
      {{IdentityError::Kind::InvalidKeyMaterial, "x"}, "invalid key material: x"},
      {{IdentityError::Kind::InvalidQrPayload, "x"}, "invalid QR payload: x"},
      {{IdentityError::Kind::InvalidUsername, "x"}, "invalid username: x"},
      {{IdentityError::Kind::InvalidProofOfWork}, "invalid proof of work"},
      {{IdentityError::Kind::CanaryVerification, "x"}, "canary verification failed: x"},
      {{IdentityError::Kind::CanaryStale, "x"}, "canary is stale: last updated x"},
  };
  for (const auto& [e, text] : identity) {
    EXPECT_EQ(e.to_string(), text);
    EXPECT_EQ(FfiError::identity(e).to_string(), "identity error: " + text);
  }
}

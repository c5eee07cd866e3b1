/*
 * Runs a sender and a receiver ratchet against each other to pin down what decryption accepts,
 * refuses and remembers. Both ends are built from fixed secrets; the sender produces numbered
 * messages, which reach the receiver in order, out of order, altered or after a gap. Tests of
 * refusals serialize the state before the failing call and compare it afterwards, because a
 * refused message must cost nothing. The RatchetState tests then examine that serialized form and
 * how its reader treats short or odd input.
 */
#include <gtest/gtest.h>

#include <string>

#include "test_util.hpp"
#include "zolv_crypto/compression.hpp"
#include "zolv_crypto/primitives.hpp"
#include "zolv_crypto/ratchet.hpp"

using namespace zolv_crypto;
using namespace zolv_crypto::ratchet;
using namespace zolv_test;

namespace {

// The result is a view into s, so the string has to outlive its use. A temporary works as an
// argument to encrypt, since it lives until the full expression ends.
std::span<const uint8_t> as_bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string as_text(const SecretBytes& b) { return {b.span().begin(), b.span().end()}; }

std::vector<uint8_t> state(const DoubleRatchet& r) { return bytes_of(r.to_bytes()); }

struct Pair {
  DoubleRatchet sender;
  DoubleRatchet receiver;
};

// The sender knows the receiver's public key and has a sending chain at once. The receiver starts
// with the root and its own secret, and gets its chains when the first message brings the sender's
// ratchet key.
Pair make_pair() {
  const auto shared = filled<32>(0x11);
  const auto recv_secret = secret_of(0x22);
  const auto recv_public = primitives::x25519::public_key(recv_secret);
  auto sender = DoubleRatchet::initialize_sender(shared, recv_public);
  if (!sender) throw std::runtime_error("sender init");
  return {*sender, DoubleRatchet::initialize_receiver(shared, recv_secret)};
}

// The text restarts at m0 on each call while message numbers run on with the ratchet. After three
// earlier messages, the text m0 therefore travels as number 3.
std::vector<RatchetMessage> send_n(DoubleRatchet& sender, std::size_t n) {
  std::vector<RatchetMessage> out;
  for (std::size_t i = 0; i < n; ++i) {
    auto m = sender.encrypt(as_bytes("m" + std::to_string(i)));
    if (!m) throw std::runtime_error("encrypt");
    out.push_back(std::move(*m));
  }
  return out;
}

}  // namespace

TEST(DoubleRatchet, FirstMessageStepsReceiverOntoSenderChain) {
  auto [sender, receiver] = make_pair();
  auto m = sender.encrypt(as_bytes("hello"));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->message_number, 0u);
  EXPECT_EQ(m->previous_chain_length, 0u);
  auto plain = receiver.decrypt(*m);
  ASSERT_TRUE(plain) << plain.error().to_string();
  EXPECT_EQ(as_text(*plain), "hello");
  EXPECT_EQ(receiver.receive_count(), 1u);
  EXPECT_EQ(receiver.previous_chain_length(), 0u);
  EXPECT_EQ(receiver.remote_ratchet_public(), sender.own_ratchet_public());
  EXPECT_TRUE(receiver.sending_chain_key().has_value());
}

TEST(DoubleRatchet, ConsecutiveMessagesShareKeyButNotNonce) {
  auto [sender, receiver] = make_pair();
  auto msgs = send_n(sender, 2);
  EXPECT_EQ(msgs[0].sender_ratchet_key, msgs[1].sender_ratchet_key);
  EXPECT_EQ(msgs[0].message_number, 0u);
  EXPECT_EQ(msgs[1].message_number, 1u);
  EXPECT_NE(msgs[0].nonce, msgs[1].nonce);
  EXPECT_EQ(sender.send_count(), 2u);
}

TEST(DoubleRatchet, EmptyPlaintextIsOneEmptyFramePlusTag) {
  auto [sender, receiver] = make_pair();
  auto m = sender.encrypt({});
  ASSERT_TRUE(m);
  auto frame = compression::compress({});
  ASSERT_TRUE(frame);
  EXPECT_EQ(m->ciphertext.size(), frame->size() + 16);
  auto plain = receiver.decrypt(*m);
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->empty());
}

TEST(DoubleRatchet, OutOfOrderDeliveryUsesAndEmptiesStoredKeys) {
  auto [sender, receiver] = make_pair();
  auto msgs = send_n(sender, 3);
  // Number 2 arrives first, so the receiver walks the chain past 0 and 1 and stores a key for
  // each. A stored key is removed on use, which brings the count from 2 back to 0.
  ASSERT_TRUE(receiver.decrypt(msgs[2]));
  EXPECT_EQ(receiver.skipped_key_count(), 2u);
  auto m0 = receiver.decrypt(msgs[0]);
  auto m1 = receiver.decrypt(msgs[1]);
  ASSERT_TRUE(m0 && m1);
  EXPECT_EQ(as_text(*m0), "m0");
  EXPECT_EQ(as_text(*m1), "m1");
  EXPECT_EQ(receiver.skipped_key_count(), 0u);
}

TEST(DoubleRatchet, FailedDecryptionLeavesStateUntouched) {
  auto [sender, receiver] = make_pair();
  auto msgs = send_n(sender, 3);
  ASSERT_TRUE(receiver.decrypt(msgs[0]));
  ASSERT_TRUE(receiver.decrypt(msgs[2]));  // key for 1 now stored

  struct Case {
    const char* name;
    RatchetMessage message;
    CryptoError::Kind expected;
  };
  // The next three copies keep message 1's ratchet key and number, so its stored key still
  // applies. The failure comes from authentication, and the key has to survive it.
  auto flipped_ct = msgs[1];
  flipped_ct.ciphertext[3] ^= 0x01;
  auto flipped_tag = msgs[1];
  flipped_tag.ciphertext.back() ^= 0x80;
  auto flipped_nonce = msgs[1];
  flipped_nonce.nonce[0] ^= 0x01;
  auto flipped_later = send_n(sender, 1)[0];  // number 3: would advance the chain if accepted
  flipped_later.ciphertext[0] ^= 0x01;
  // Stored keys are looked up by ratchet key and number together, so the changed key no longer
  // finds the one for 1. The receiver has to attempt a key agreement instead, which fails with its
  // own kind of error.
  auto low_order_key = msgs[1];
  low_order_key.sender_ratchet_key.fill(0);
  const Case cases[] = {
      {"replay of 0", msgs[0], CryptoError::Kind::DecryptionFailed},
      {"replay of 2", msgs[2], CryptoError::Kind::DecryptionFailed},
      {"flipped ciphertext", flipped_ct, CryptoError::Kind::DecryptionFailed},
      {"flipped tag", flipped_tag, CryptoError::Kind::DecryptionFailed},
      {"flipped nonce", flipped_nonce, CryptoError::Kind::DecryptionFailed},
      {"flipped new message", flipped_later, CryptoError::Kind::DecryptionFailed},
      {"low-order ratchet key", low_order_key, CryptoError::Kind::InvalidKeyMaterial},
  };
  for (const auto& c : cases) {
    const auto before = state(receiver);
    auto r = receiver.decrypt(c.message);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), c.expected) << c.name;
    EXPECT_EQ(state(receiver), before) << c.name;
  }
  auto m1 = receiver.decrypt(msgs[1]);
  ASSERT_TRUE(m1);
  EXPECT_EQ(as_text(*m1), "m1");
}

TEST(DoubleRatchet, LowOrderKeyRefusedByFreshReceiverAndSenderInit) {
  auto [sender, receiver] = make_pair();
  auto m = sender.encrypt(as_bytes("x"));
  ASSERT_TRUE(m);
  m->sender_ratchet_key = {};
  m->sender_ratchet_key[0] = 1;
  const auto before = state(receiver);
  auto r = receiver.decrypt(*m);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CryptoError::Kind::InvalidKeyMaterial);
  EXPECT_EQ(state(receiver), before);

  auto s = DoubleRatchet::initialize_sender(filled<32>(1), filled<32>(0));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), CryptoError::Kind::InvalidKeyMaterial);
}

// The limit counts the keys one message would make the receiver skip. Number 2001 on a fresh
// receiver skips 0 to 2000, which is 2001 keys, and is refused; number 2000 skips 0 to 1999,
// exactly 2000, and passes.
TEST(DoubleRatchet, GapLimitIs2000PerMessage) {
  auto [sender, receiver] = make_pair();
  auto msgs = send_n(sender, 2002);
  {
    DoubleRatchet fresh = receiver;
    const auto before = state(fresh);
    auto r = fresh.decrypt(msgs[2001]);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), CryptoError::too_many_skipped_messages(2000));
    EXPECT_EQ(state(fresh), before);
  }
  auto ok = receiver.decrypt(msgs[2000]);
  ASSERT_TRUE(ok);
  EXPECT_EQ(receiver.skipped_key_count(), 2000u);
  EXPECT_EQ(as_text(*ok), "m2000");
}

// The bound on stored keys works differently from the gap limit. Too wide a gap refuses the
// message, while a full store accepts it and gives up the oldest keys.
TEST(DoubleRatchet, FullStoreDropsOldestKeysInsteadOfRefusing) {
  auto [sender, receiver] = make_pair();
  auto msgs = send_n(sender, 2004);
  ASSERT_TRUE(receiver.decrypt(msgs[2000]));  // stores keys 0..1999
  ASSERT_EQ(receiver.skipped_key_count(), 2000u);
  ASSERT_TRUE(receiver.decrypt(msgs[2001]));  // in order: needs no key
  ASSERT_TRUE(receiver.decrypt(msgs[2003]));  // stores 2002, drops 0
  EXPECT_EQ(receiver.skipped_key_count(), 2000u);
  EXPECT_FALSE(receiver.has_skipped_key({msgs[0].sender_ratchet_key, 0}));
  EXPECT_FALSE(receiver.decrypt(msgs[0]));
  EXPECT_TRUE(receiver.decrypt(msgs[1]));
  EXPECT_TRUE(receiver.decrypt(msgs[2002]));
  EXPECT_TRUE(receiver.decrypt(msgs[1999]));
  EXPECT_EQ(receiver.skipped_key_count(), 1997u);

  // The age order survives a save and restore: the next overflow drops key 2 first.
  auto restored = DoubleRatchet::from_bytes(receiver.to_bytes().span());
  ASSERT_TRUE(restored);
  auto more = send_n(sender, 5);  // 2004..2008
  // The 1997 keys left plus four new ones make 2001, so one has to go. Keys 0 and 1 have already
  // left, which makes 2 the oldest.
  ASSERT_TRUE(restored->decrypt(more[4]));  // stores 2004..2007: one over the bound
  EXPECT_EQ(restored->skipped_key_count(), 2000u);
  EXPECT_FALSE(restored->has_skipped_key({msgs[0].sender_ratchet_key, 2}));
  EXPECT_TRUE(restored->has_skipped_key({msgs[0].sender_ratchet_key, 3}));
}

TEST(DoubleRatchet, ReceiverCannotEncrypt) {
  auto [sender, receiver] = make_pair();
  const auto before = state(receiver);
  auto r = receiver.encrypt(as_bytes("x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "ratchet protocol error: no sending chain key");
  EXPECT_EQ(state(receiver), before);
}

TEST(DoubleRatchet, OversizedBodyFailsAsDecompressionWithStateUnchanged) {
  auto [sender, receiver] = make_pair();
  // Encrypting sets no limit at this size, so the message is authentic and only the receiver's
  // decompression bound, exceeded by one byte, stops it. The new state may therefore be kept only
  // after decompression has succeeded, not as soon as the tag matches.
  std::vector<uint8_t> big(compression::kMaxDecompressedSize + 1, 'a');
  auto m = sender.encrypt(big);
  ASSERT_TRUE(m);
  const auto before = state(receiver);
  auto r = receiver.decrypt(*m);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CryptoError::decompression_failed());
  EXPECT_EQ(state(receiver), before);
}

TEST(RatchetState, RoundTripKeepsEverything) {
  auto [sender, receiver] = make_pair();
  auto msgs = send_n(sender, 4);
  ASSERT_TRUE(receiver.decrypt(msgs[3]));
  for (const DoubleRatchet* r : {&sender, &receiver}) {
    auto bytes = r->to_bytes();
    auto back = DoubleRatchet::from_bytes(bytes.span());
    ASSERT_TRUE(back);
    EXPECT_EQ(bytes_of(back->to_bytes()), bytes_of(bytes));
    EXPECT_EQ(back->skipped_key_count(), r->skipped_key_count());
    EXPECT_EQ(back->receive_count(), r->receive_count());
    EXPECT_EQ(back->send_count(), r->send_count());
  }
  auto restored = DoubleRatchet::from_bytes(receiver.to_bytes().span());
  ASSERT_TRUE(restored);
  auto m1 = restored->decrypt(msgs[1]);
  ASSERT_TRUE(m1);
  EXPECT_EQ(as_text(*m1), "m1");
}

// An optional key is one flag byte, followed by 32 bytes when present. The fresh receiver has all
// three absent: 64 + 1 + 32 + 1 + 1 + 16 = 115. The sender has two of them, giving 115 + 64 = 179,
// and its later flags move from 97 and 98 to 129 and 162.
TEST(RatchetState, FreshSizesAndLayout) {
  auto [sender, receiver] = make_pair();
  auto r = receiver.to_bytes();
  ASSERT_EQ(r.size(), 115u);
  const auto rb = bytes_of(r);
  EXPECT_EQ(rb[64], 0);   // remote flag
  EXPECT_EQ(rb[97], 0);   // sending flag
  EXPECT_EQ(rb[98], 0);   // receiving flag
  EXPECT_EQ(std::vector<uint8_t>(rb.begin() + 99, rb.end()), std::vector<uint8_t>(16, 0));
  EXPECT_EQ(std::vector<uint8_t>(rb.begin() + 65, rb.begin() + 97), std::vector<uint8_t>(32, 0x11));  // root = shared

  auto s = bytes_of(sender.to_bytes());
  ASSERT_EQ(s.size(), 179u);
  EXPECT_EQ(s[64], 1);
  EXPECT_EQ(s[129], 1);
  EXPECT_EQ(s[162], 0);
}

TEST(RatchetState, ReaderEdgeCases) {
  const auto too_short = CryptoError::serialization("ratchet state too short");
  std::vector<uint8_t> minimal(115, 0);
  EXPECT_EQ(DoubleRatchet::from_bytes(std::span<const uint8_t>(minimal.data(), 114)).error(), too_short);
  auto ok = DoubleRatchet::from_bytes(minimal);
  ASSERT_TRUE(ok);
  EXPECT_FALSE(ok->remote_ratchet_public());

  auto remote_flag = minimal;
  // The flag announces 32 more bytes, so 147 would be needed and only 115 are there.
  remote_flag[64] = 1;
  EXPECT_EQ(DoubleRatchet::from_bytes(remote_flag).error(), too_short);

  auto flag2 = minimal;
  // Only the value 1 means present. If 2 counted as present, 32 more bytes would be expected and
  // the read would fail.
  flag2[64] = 2;
  flag2[97] = 2;
  auto absent = DoubleRatchet::from_bytes(flag2);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->remote_ratchet_public());
  EXPECT_FALSE(absent->sending_chain_key());

  // Entry count 3 with two and a half entries present reads two.
  auto partial = minimal;
  // An entry takes 68 bytes: a ratchet key of 32, a number of 4 with the low byte first, and a
  // message key of 32. The 34 bytes appended last are half an entry and are dropped without an
  // error.
  partial[111] = 3;
  for (uint8_t i = 0; i < 2; ++i) {
    std::vector<uint8_t> entry(68, 0x30 + i);
    entry[32] = i;
    entry[33] = entry[34] = entry[35] = 0;
    partial.insert(partial.end(), entry.begin(), entry.end());
  }
  partial.insert(partial.end(), 34, 0xee);
  auto two = DoubleRatchet::from_bytes(partial);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->skipped_key_count(), 2u);

  auto huge = minimal;
  huge[111] = huge[112] = huge[113] = huge[114] = 0xff;
  auto none = DoubleRatchet::from_bytes(huge);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->skipped_key_count(), 0u);

  // A repeated pair keeps the later key; bytes after the last entry are ignored.
  auto repeated = minimal;
  repeated[111] = 2;
  std::vector<uint8_t> e1(68, 0x01), e2(68, 0x01);
  e1[32] = e1[33] = e1[34] = e1[35] = 0;
  e2 = e1;
  // Only the message key, from offset 36 on, differs; ratchet key and number form the same pair.
  // Written out again, the state has room for one entry, and its last byte shows which key was
  // kept.
  std::fill(e2.begin() + 36, e2.end(), 0x02);
  repeated.insert(repeated.end(), e1.begin(), e1.end());
  repeated.insert(repeated.end(), e2.begin(), e2.end());
  repeated.insert(repeated.end(), {9, 9, 9});
  auto one = DoubleRatchet::from_bytes(repeated);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->skipped_key_count(), 1u);
  const auto out = bytes_of(one->to_bytes());
  ASSERT_EQ(out.size(), 115u + 68u);
  EXPECT_EQ(out.back(), 0x02);
}

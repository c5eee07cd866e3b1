/*
 * Checks the identify codec in both directions, its length-prefixed framing, and the test that a
 * received public key belongs to the peer on the connection. sample() fills in an IdentifyInfo for
 * a given keypair and expect_same() compares two of them, so a round trip needs only these two
 * helpers. Input that the encoder would not produce is written by hand as hex. Tests that make
 * keys install a seeded random source first.
 */
#include "zolv_p2p/identify.hpp"

#include <gtest/gtest.h>

#include <zolv_crypto/hex.hpp>
#include <zolv_crypto/random.hpp>

namespace zolv_p2p {
namespace {

using Bytes = std::vector<uint8_t>;

// Spaces are dropped so that a literal can be grouped as key, length and payload. The decoded
// result is dereferenced unchecked, so the literal must be valid hex with an even number of
// digits.
Bytes unhex(std::string_view h) {
  std::string s(h);
  std::erase(s, ' ');
  return *zolv_crypto::hex_decode(s);
}

IdentifyInfo sample(const Keypair& kp) {
  IdentifyInfo info;
  info.public_key = kp.public_key().to_protobuf();
  info.listen_addrs = {*Multiaddr::parse("/ip4/127.0.0.1/udp/4001/quic-v1"),
                       *Multiaddr::parse("/ip6/::1/udp/4001/quic-v1")};
  info.protocols = {"/ipfs/id/1.0.0", "/zolv/msg/1.0.0", "/zolv/1.0.0/kad/1.0.0"};
  info.observed_addr = *Multiaddr::parse("/ip4/10.0.0.2/udp/5555/quic-v1");
  info.protocol_version = "/zolv/1.0.0";
  info.agent_version = "zolv-desktop/0.1.0";
  return info;
}

// EXPECT rather than ASSERT, so one run reports every field that differs.
void expect_same(const IdentifyInfo& a, const IdentifyInfo& b) {
  EXPECT_EQ(a.public_key, b.public_key);
  EXPECT_EQ(a.listen_addrs, b.listen_addrs);
  EXPECT_EQ(a.protocols, b.protocols);
  EXPECT_EQ(a.observed_addr, b.observed_addr);
  EXPECT_EQ(a.protocol_version, b.protocol_version);
  EXPECT_EQ(a.agent_version, b.agent_version);
}

TEST(Identify, RoundTripsEveryField) {
  zolv_crypto::DeterministicRandom rng(1);
  zolv_crypto::ScopedRandomSource scoped(rng);
  const auto kp = Keypair::generate();
  const auto info = sample(kp);
  const auto decoded = decode_identify(encode_identify(info));
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
  expect_same(*decoded, info);

  // Zero bytes are a valid message: the key reads as empty and the optional fields stay unset.
  const auto empty = decode_identify({});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->public_key.empty());
  EXPECT_FALSE(empty->protocol_version.has_value());
  EXPECT_FALSE(empty->observed_addr.has_value());
}

// Each key is field number << 3 | wire type. 0x2a is 5 << 3 | 2, a length-delimited field 5,
// followed by length 02 and the bytes 2f 78, "/x".
TEST(Identify, ReadsWhatOtherImplementationsSend) {
  // protocolVersion "/x" (field 5), a signed peer record (8), an unknown varint field (9),
  // an unknown fixed32 field (10), a listen address we cannot read (2: code 0x1c0 websocket),
  // and a readable one.
  const Bytes msg = unhex(
      "2a 02 2f78"
      "42 03 010203"
      "48 05"
      "55 01020304"
      "12 02 c003"
      "12 06 047f000001 06"  // ip4 then a tcp code without its port: unreadable
      "12 08 047f000001 060050"
      "1a 04 2f612f31");
  const auto info = decode_identify(msg);
  ASSERT_TRUE(info.has_value()) << info.error().message;
  EXPECT_EQ(info->protocol_version, "/x");
  // Three addresses were sent. c003 is the varint 0x40 + 3 * 128 = 0x1c0, and the next one ends
  // before its port; both are dropped without failing the message. In the third, 0050 is port 80.
  ASSERT_EQ(info->listen_addrs.size(), 1u);
  EXPECT_EQ(info->listen_addrs[0].to_string(), "/ip4/127.0.0.1/tcp/80");
  EXPECT_EQ(info->protocols, std::vector<std::string>{"/a/1"});
}

TEST(Identify, RefusesMalformedMessages) {
  struct Case {
    const char* name;
    Bytes bytes;
  };
  // A known field with the wrong wire type is refused (0x28 is field 5 as a varint), while an
  // unknown field is merely skipped. 0x0b has wire type 3, a group. 0x11 is a fixed64 that needs 8
  // bytes and gets 2. The long varint has ten continuation bytes before its last one.
  const Case cases[] = {
      {"truncated length-delimited field", unhex("2a 05 2f78")},
      {"truncated key", unhex("80")},
      {"field 0", unhex("02 00")},
      {"string field sent as varint", unhex("28 01")},
      {"public key as varint", unhex("08 01")},
      {"group wire type", unhex("0b")},
      {"truncated fixed64", unhex("11 0102")},
      {"varint longer than 10 bytes", unhex("48 ffffffffffffffffffff01")},
      {"too large", Bytes(kMaxIdentifyMessage + 1, 0)},
  };
  for (const auto& c : cases) EXPECT_FALSE(decode_identify(c.bytes).has_value()) << c.name;
}

TEST(Identify, Framing) {
  zolv_crypto::DeterministicRandom rng(2);
  zolv_crypto::ScopedRandomSource scoped(rng);
  const auto info = sample(Keypair::generate());
  const auto frame = encode_identify_frame(info);
  auto with_tail = frame;
  // A byte of a following frame: consumed must stop before it, or a stream reader would lose its
  // place.
  with_tail.push_back(0x77);
  std::size_t consumed = 0;
  const auto whole = decode_identify_frame(with_tail, &consumed);
  ASSERT_TRUE(whole.has_value() && whole->has_value());
  EXPECT_EQ(consumed, frame.size());
  expect_same(**whole, info);

  // The result has three states: an error, an empty optional meaning more bytes are needed, and a
  // message. A short frame must give the second, because the rest may still arrive.
  for (std::size_t cut : {std::size_t{0}, std::size_t{1}, frame.size() - 1}) {
    const auto part = decode_identify_frame(std::span(frame).first(cut));
    ASSERT_TRUE(part.has_value()) << cut;
    EXPECT_FALSE(part->has_value()) << cut;
  }
  // A length above the bound is refused before the bytes arrive.
  EXPECT_FALSE(decode_identify_frame(unhex("8140")).has_value());  // 8193
  // 80 00 spells zero in two bytes where 00 would do.
  EXPECT_FALSE(decode_identify_frame(unhex("8000")).has_value());  // non-minimal
}

TEST(Identify, KeyMustMatchTheConnectionPeer) {
  zolv_crypto::DeterministicRandom rng(3);
  zolv_crypto::ScopedRandomSource scoped(rng);
  const auto kp = Keypair::generate();
  const auto other = Keypair::generate();
  IdentifyInfo info = sample(kp);

  const auto ok = check_identify_key(info, kp.peer_id());
  ASSERT_TRUE(ok.has_value());
  // On success the check returns the parsed key, so the caller need not decode it again.
  EXPECT_EQ(*ok, kp.public_key());

  EXPECT_FALSE(check_identify_key(info, other.peer_id()).has_value());
  IdentifyInfo missing = info;
  missing.public_key.clear();
  EXPECT_FALSE(check_identify_key(missing, kp.peer_id()).has_value());
  IdentifyInfo secp = info;
  // The prefix 08 02 12 21 announces key type 2, Secp256k1 in libp2p's encoding, with 0x21 = 33
  // key bytes.
  secp.public_key = unhex("08021221037777e994e452c21604f91de093ce415f5432f701dd8cd1a7a6fea0e630bfca99");
  EXPECT_FALSE(check_identify_key(secp, kp.peer_id()).has_value());
}

}  // namespace
}  // namespace zolv_p2p

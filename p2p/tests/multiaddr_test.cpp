#include "zolv_p2p/multiaddr.hpp"

#include <gtest/gtest.h>

#include <zolv_crypto/hex.hpp>

namespace zolv_p2p {
namespace {

constexpr std::string_view kPeer = "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA";

std::string hex(std::span<const uint8_t> b) { return zolv_crypto::hex_encode(b); }

TEST(Multiaddr, TextAndBinaryRoundTrips) {
  struct Case {
    std::string text;
    std::string hex;  // binary form; empty when not checked byte for byte
  };
  // First row traced: 04 is ip4, 7f000001 the address, 9102 the varint for udp (0x11 + 2 * 128 =
  // 273), 0fa1 the port 4001 in big-endian order, cd03 the varint for quic-v1 (0x4d + 3 * 128 =
  // 461). DNS names carry a length byte before their characters.
  const Case cases[] = {
      {"/ip4/127.0.0.1/udp/4001/quic-v1", "047f00000191020fa1cd03"},
      {"/ip4/0.0.0.0/udp/0/quic-v1", "0400000000910200 00cd03"},
      {"/ip4/192.0.2.1/tcp/4001", "04c0000201060fa1"},
      {"/ip6/::1/udp/443/quic", "2900000000000000000000000000000001910201bbcc03"},
      {"/ip6/2001:db8::8:800:200c:417a/udp/9/quic-v1", ""},
      {"/dns/example.com/udp/1/quic-v1", "350b6578616d706c652e636f6d9102 0001cd03"},
      {"/dns4/a.b/tcp/80", "3603612e62060050"},
      {"/dns6/x/udp/65535", "370178910 2ffff"},
      {"/ip4/10.0.0.1/udp/4001/quic-v1/p2p/" + std::string(kPeer), ""},
      {"/p2p/QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto m = Multiaddr::parse(c.text);
    // A failed ASSERT leaves the whole test, so rows after a bad one are not tried; it also guards
    // the dereferences below.
    ASSERT_TRUE(m.has_value()) << m.error().message;
    EXPECT_EQ(m->to_string(), c.text);
    const auto bytes = m->to_bytes();
    if (!c.hex.empty()) {
      // Some expected strings contain spaces, which have to go before the comparison with the
      // encoder's output.
      std::string want = c.hex;
      std::erase(want, ' ');
      EXPECT_EQ(hex(bytes), want);
    }
    const auto back = Multiaddr::from_bytes(bytes);
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(*back, *m);
    EXPECT_EQ(back->to_string(), c.text);
  }
}

TEST(Multiaddr, AcceptsEquivalentSpellings) {
  EXPECT_EQ(Multiaddr::parse("/ip6/0:0::1/udp/1")->to_string(), "/ip6/::1/udp/1");
  EXPECT_EQ(Multiaddr::parse(std::string("/ipfs/") + std::string(kPeer))->to_string(),
            std::string("/p2p/") + std::string(kPeer));
  // Whatever spelling the id came in, the parsed peer id has to begin with the multihash code for
  // SHA-256.
  EXPECT_EQ(Multiaddr::parse("/p2p/bafzbeie5745rpv2m6tjyuugywy4d5ewrqgqqhfnf445he3omzpjbx5xqxe")
                ->peer_id()->to_bytes()[0],
            kMultihashSha256);
}

// Among the ports, 65536 is one past the 16-bit range, and a sign is refused even where the number
// would fit. The last row is the Qm id from the round-trip test with its final character cut off.
TEST(Multiaddr, RefusesBadText) {
  const std::string_view cases[] = {
      "",
      "ip4/1.2.3.4",
      "/",
      "//",
      "/ip4/1.2.3.4/",
      "/ip4",
      "/ip4/256.0.0.1",
      "/ip4/1.2.3",
      "/ip4/::1",
      "/ip6/1.2.3.4",
      "/ip6/fe80::1%eth0",
      "/udp/65536",
      "/udp/-1",
      "/udp/+1",
      "/tcp/abc",
      "/tcp/",
      "/tcp/123456",
      "/dns/",
      "/dns4/a b",
      "/foo/1",
      "/quic-v1/extra",
      "/p2p/notapeerid",
      "/p2p/QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5",
  };
  for (auto t : cases) EXPECT_FALSE(Multiaddr::parse(t).has_value()) << t;
}

TEST(Multiaddr, RefusesBadBytes) {
  // 350b announces an 11-byte name, but only the 7 bytes of "example" follow. a503020001 announces
  // a 2-byte multihash whose own length byte asks for one byte more than there is.
  const std::string_view cases[] = {
      "",
      "04",            // ip4 without address
      "047f0000",      // ip4 cut short
      "29000000",      // ip6 cut short
      "0601",          // port cut short
      "9102",          // udp without port
      "ff",            // unterminated code
      "7f",            // unknown protocol 127
      "350b6578616d706c65",        // dns name shorter than its length
      "3500",                       // empty dns name
      "35022f61",                   // dns name with '/'
      "a503020001",                 // p2p with a malformed multihash
      "a50322112000",               // p2p with an unsupported hash
      "80 04",                      // non-minimal varint code
  };
  for (auto h : cases) {
    std::string s(h);
    std::erase(s, ' ');
    EXPECT_FALSE(Multiaddr::from_bytes(*zolv_crypto::hex_decode(s)).has_value()) << h;
  }
}

TEST(Multiaddr, QuicEndpointsAndPeerComponents) {
  const auto peer = *PeerId::from_string(kPeer);
  const asio::ip::udp::endpoint ep(asio::ip::make_address("127.0.0.1"), 4001);
  const auto m = Multiaddr::quic_v1(ep);
  EXPECT_EQ(m.to_string(), "/ip4/127.0.0.1/udp/4001/quic-v1");
  EXPECT_EQ(m.quic_v1_endpoint(), ep);
  EXPECT_FALSE(m.peer_id().has_value());

  const auto with = m.with_peer_id(peer);
  EXPECT_EQ(with.peer_id(), peer);
  EXPECT_EQ(with.quic_v1_endpoint(), ep);
  EXPECT_EQ(with.without_peer_id(), m);
  // The address already ends in a peer id, so a second one replaces it: ip4, udp, quic-v1 and p2p
  // make 4 components, where appending would give 5.
  EXPECT_EQ(with.with_peer_id(PeerId::random()).components().size(), 4u);

  const asio::ip::udp::endpoint ep6(asio::ip::make_address("::1"), 9);
  EXPECT_EQ(Multiaddr::quic_v1(ep6).quic_v1_endpoint(), ep6);

  // These parse, yet name no QUIC v1 endpoint: wrong transport, the older quic, a name instead of
  // an IP address, no quic-v1 part, or something after it.
  const std::string_view not_quic[] = {
      "/ip4/1.2.3.4/tcp/4001",
      "/ip4/1.2.3.4/udp/4001/quic",
      "/dns4/a.b/udp/4001/quic-v1",
      "/ip4/1.2.3.4/udp/4001",
      "/ip4/1.2.3.4/udp/4001/quic-v1/quic-v1",
  };
  for (auto t : not_quic) EXPECT_FALSE(Multiaddr::parse(t)->quic_v1_endpoint().has_value()) << t;
}

TEST(Multiaddr, ComponentViews) {
  const auto m = *Multiaddr::parse("/dns4/host.example/tcp/8080/p2p/" + std::string(kPeer));
  const auto& c = m.components();
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[0].as_dns(), "host.example");
  // A view of the wrong kind gives an empty optional, not a converted value.
  EXPECT_FALSE(c[0].as_port().has_value());
  EXPECT_EQ(c[1].as_port(), 8080);
  EXPECT_EQ(c[2].as_peer_id(), PeerId::from_string(kPeer));
  EXPECT_FALSE(Component::dns(Protocol::Dns, "").has_value());
  EXPECT_FALSE(Component::dns(Protocol::Ip4, "a").has_value());
  EXPECT_EQ(fmt::format("{}", m), m.to_string());
}

}  // namespace
}  // namespace zolv_p2p

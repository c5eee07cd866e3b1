/*
 * Pins the default and startup network settings and the exact wording of NetworkError.
 */
#include "zolv_network/config.hpp"
#include "zolv_network/error.hpp"

#include <gtest/gtest.h>

#include <zolv_p2p/multiaddr.hpp>

namespace zolv_network {
namespace {

TEST(NetworkConfig, Defaults) {
  const auto c = NetworkConfig::defaults();
  EXPECT_TRUE(c.bootstrap_peers.empty());
  EXPECT_EQ(c.protocol_version, "/zolv/1.0.0");
  EXPECT_EQ(c.listen_port, 0);
  EXPECT_EQ(c.mixnet_batch_size, 5u);
  EXPECT_EQ(c.mixnet_max_delay_ms, 500u);
  // The protocol version, /zolv/1.0.0, followed by /kad/1.0.0.
  EXPECT_EQ(c.kademlia_protocol(), "/zolv/1.0.0/kad/1.0.0");
}

TEST(NetworkConfig, ValuesTheApplicationStartsWith) {
  const auto c = start_network_config();
  ASSERT_EQ(c.bootstrap_peers.size(), 2u);
  EXPECT_EQ(c.bootstrap_peers[0], "/ip4/192.0.2.1/udp/4001/quic-v1");
  EXPECT_EQ(c.bootstrap_peers[1], "/ip4/192.0.2.1/tcp/4001");
  for (const auto& a : c.bootstrap_peers) {
    const auto m = zolv_p2p::Multiaddr::parse(a);
    ASSERT_TRUE(m.has_value()) << a;
    // These addresses must parse yet name no peer. start_listening adds an entry to Kademlia only
    // when it has a peer id, so neither of them is added there.
    EXPECT_FALSE(m->peer_id().has_value()) << a;
  }
  EXPECT_EQ(c.mixnet_batch_size, 2u);
  EXPECT_EQ(c.mixnet_max_delay_ms, 50u);
  EXPECT_EQ(c.listen_port, 0);
  EXPECT_EQ(c.protocol_version, "/zolv/1.0.0");
}

// Each kind puts its own prefix before the text, except Timeout and ChannelClosed, which take no
// text and have a fixed wording.
TEST(NetworkError, DisplayTexts) {
  struct Case {
    NetworkError error;
    std::string text;
  };
  const Case cases[] = {
      {NetworkError::Swarm("behaviour init failed: x"), "swarm error: behaviour init failed: x"},
      {NetworkError::Dial("d"), "dial error: d"},
      {NetworkError::Dht("k"), "DHT error: k"},
      {NetworkError::Messaging("m"), "messaging error: m"},
      {NetworkError::PeerNotFound("p"), "peer not found: p"},
      {NetworkError::Transport("listen failed: address in use"), "transport error: listen failed: address in use"},
      {NetworkError::Codec("c"), "codec error: c"},
      {NetworkError::Timeout(), "operation timed out"},
      {NetworkError::ChannelClosed(), "channel closed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.text);
    // The fmt formatter and to_string must not drift apart.
    EXPECT_EQ(fmt::format("{}", c.error), c.text);
  }
  // text() returns the bare detail, without the prefix that to_string adds.
  EXPECT_EQ(NetworkError::Transport("t").text(), "t");
  EXPECT_EQ(NetworkError::Transport("t").kind(), NetworkError::Kind::Transport);
}

}  // namespace
}  // namespace zolv_network

// The node's two channels: their bounds, and the error a command meets once the node is gone.
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "zolv_network/node.hpp"

namespace zolv_network {
namespace {

TEST(NodeChannels, EventChannelCountsMessagePayloadBytes) {
  auto [tx, rx] = make_event_channel();
  const auto peer = zolv_p2p::PeerId::random();
  // Leaves exactly 10 bytes of the budget free, so the 11-byte message below is the smallest that
  // must be refused.
  NodeEvent big = NodeEvent::MessageReceived{peer, std::vector<uint8_t>(kEventPayloadBudget - 10)};
  EXPECT_TRUE(tx.try_send(big).has_value());
  NodeEvent small = NodeEvent::MessageReceived{peer, std::vector<uint8_t>(11)};
  EXPECT_EQ(tx.try_send(small).error(), TrySendError::Full);
  // A connection event carries no payload and costs no budget, so it still gets in right after a
  // message was refused as Full, and bytes() stays unchanged.
  NodeEvent other = NodeEvent::PeerConnected{peer};
  EXPECT_TRUE(tx.try_send(other).has_value());
  EXPECT_EQ(rx.bytes(), kEventPayloadBudget - 10);
  // Taking the big message gives its bytes back, which is what lets the 11-byte message in on the
  // next attempt.
  EXPECT_TRUE(rx.try_receive().has_value());
  EXPECT_TRUE(tx.try_send(small).has_value());
}

TEST(NodeChannels, CommandChannelHoldsTwoHundredFiftySix) {
  auto [tx, rx] = make_command_channel();
  for (std::size_t i = 0; i < kNodeChannelCapacity; ++i) {
    NodeCommand c = NodeCommand::GetRecord{{static_cast<uint8_t>(i)}};
    ASSERT_TRUE(tx.try_send(c).has_value());
  }
  // This channel is bounded by the number of commands. Shutdown gets no reserved slot: it is
  // refused like any other command when the channel is full.
  NodeCommand c = NodeCommand::Shutdown{};
  EXPECT_EQ(tx.try_send(c).error(), TrySendError::Full);
  EXPECT_EQ(rx.size(), kNodeChannelCapacity);
}

TEST(NodeChannels, CommandSendFailsWithChannelClosedOnceTheNodeIsGone) {
  asio::io_context io;
  auto [tx, rx] = make_command_channel();
  // Closing the receiving end stands in for the node's end of life, so no node is needed here.
  rx.close();
  // The outer optional tells "send never completed" apart from "send completed with an error";
  // without it a coroutine stuck in send could not be recognised.
  std::optional<std::expected<void, NetworkError>> sent;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    NodeCommand c = NodeCommand::Shutdown{};
    sent = co_await tx.send(std::move(c));
  }, asio::detached);
  io.run();
  ASSERT_TRUE(sent.has_value());
  ASSERT_FALSE(sent->has_value());
  EXPECT_EQ(sent->error().to_string(), "channel closed");
}

}  // namespace
}  // namespace zolv_network

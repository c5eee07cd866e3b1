// Two real nodes on loopback inside a network namespace of the test's own.
#include <gtest/gtest.h>

#include <zolv_test/netns.hpp>
#include "node_pair.hpp"

namespace zolv_network {
namespace {

using namespace zolv_network::testing;

NetworkConfig quick_config() {
  NetworkConfig c;
  c.mixnet_batch_size = 2;  // as start_network: leaves at once, or with the next tick
  c.mixnet_max_delay_ms = 50;
  return c;
}

std::size_t count_lines(const LogCapture& logs, const std::string& prefix) {
  std::size_t n = 0;
  for (auto& l : logs.lines())
    if (l.text.rfind(prefix, 0) == 0) ++n;
  return n;
}

TEST(NodePair, ListenDialIdentifyRecordsAndMessages) {
  ZOLV_ENTER_NETNS(ns);
  ASSERT_TRUE(ns->ip("link add zn0 type veth peer name zn1"));
  ASSERT_TRUE(ns->ip("link set zn0 up"));
  ASSERT_TRUE(ns->ip("addr add 10.73.0.1/24 dev zn0"));
  asio::io_context io;
  LogCapture logs;
  auto a = TestNode::start(io, quick_config());
  auto b = TestNode::start(io, quick_config());
  ASSERT_TRUE(a && b);
  run(io, [&]() -> asio::awaitable<void> {
    // A listens on port 0: every interface address is reported, all with the one real port.
    EXPECT_TRUE(co_await eventually([&] { return a->listen_address("127.0.0.1") && a->listen_address("10.73.0.1"); }));
    const auto listening = a->all<NodeEvent::ListeningOn>();
    EXPECT_EQ(listening.size(), 2u);
    for (auto& l : listening) {
      EXPECT_NE(l.address.quic_v1_endpoint()->port(), 0);
      EXPECT_EQ(l.address.quic_v1_endpoint()->port(), listening.front().address.quic_v1_endpoint()->port());
    }
    EXPECT_TRUE(logs.contains("Listening on " + listening.front().address.to_string()));

    // B dials A; both see the connection and identify each other.
    b->command(NodeCommand::Dial{*a->listen_address("127.0.0.1")});
    EXPECT_TRUE(co_await eventually([&] { return a->connected_to(b->id) && b->connected_to(a->id); }));
    EXPECT_TRUE(co_await eventually([&] {
      return logs.contains("Identified peer " + a->id.to_string() + ": /zolv/1.0.0") &&
             logs.contains("Identified peer " + b->id.to_string() + ": /zolv/1.0.0");
    }));

    // A record put by one is found by the other, both ways.
    struct Way {
      TestNode* put;
      TestNode* get;
      std::string key;
    };
    for (const Way& w : {Way{b.get(), a.get(), "/zolv/k1"}, Way{a.get(), b.get(), "/zolv/k2"}}) {
      w.put->command(NodeCommand::PutRecord{bytes_of(w.key), bytes_of("value of " + w.key), 3600});
      bool found = false;
      for (int attempt = 0; attempt < 50 && !found; ++attempt) {
        w.get->command(NodeCommand::GetRecord{bytes_of(w.key)});
        found = co_await eventually([&] { return w.get->record(w.key).has_value(); }, std::chrono::milliseconds(200));
      }
      EXPECT_TRUE(found) << w.key;
      if (found) {
        EXPECT_EQ(*w.get->record(w.key), bytes_of("value of " + w.key));
      }
    }

    // A message from A reaches B through the batching stage.
    const auto payload = bytes_of("\x05hello over the node");
    a->command(NodeCommand::SendMessage{b->id, payload});
    EXPECT_TRUE(co_await eventually([&] { return !b->all<NodeEvent::MessageReceived>().empty(); }));
    auto got = b->all<NodeEvent::MessageReceived>();
    if (!got.empty()) {
      EXPECT_EQ(got.front().peer, a->id);
      EXPECT_EQ(got.front().data, payload);
    }
    EXPECT_TRUE(co_await eventually([&] { return logs.contains("Message delivery response: accepted=true"); }));

    co_await a->stop();
    co_await b->stop();
  });
}

// Both sides dial each other at once, and again: each side dials once, the repeats are skipped
// because a dial is in progress or a connection is up.
TEST(NodePair, SimultaneousDialsDoNotMultiplyConnections) {
  ZOLV_ENTER_NETNS(ns);
  asio::io_context io;
  LogCapture logs;
  auto a = TestNode::start(io, quick_config());
  auto b = TestNode::start(io, quick_config());
  ASSERT_TRUE(a && b);
  run(io, [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await eventually([&] { return a->listen_address("127.0.0.1") && b->listen_address("127.0.0.1"); }));
    const auto to_a = *a->listen_address("127.0.0.1"), to_b = *b->listen_address("127.0.0.1");
    for (int i = 0; i < 3; ++i) {
      a->command(NodeCommand::Dial{to_b});
      b->command(NodeCommand::Dial{to_a});
    }
    EXPECT_TRUE(co_await eventually([&] { return a->connected_to(b->id) && b->connected_to(a->id); }));
    co_await sleep_for(std::chrono::milliseconds(300));
    // Once connected, a further dial is skipped as well.
    a->command(NodeCommand::Dial{to_b});
    EXPECT_TRUE(co_await eventually([&] { return count_lines(logs, "Not dialing ") == 5; }));
    co_await sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(count_lines(logs, "Not dialing "), 5u);
    // One connection each way at most.
    EXPECT_LE(a->all<NodeEvent::PeerConnected>().size(), 2u);
    EXPECT_LE(b->all<NodeEvent::PeerConnected>().size(), 2u);
    EXPECT_EQ(a->all<NodeEvent::PeerConnected>().size(), b->all<NodeEvent::PeerConnected>().size());
    co_await a->stop();
    co_await b->stop();
  });
}

}  // namespace
}  // namespace zolv_network

#pragma once
// Real network nodes in one process, for tests that run inside a network namespace of their
// own: each node runs as the node task on the test's context, and a reader keeps its events.
#include <memory>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "../node_fixture.hpp"
#include "zolv_network/node.hpp"

namespace zolv_network::testing {

struct TestNode {
  zolv_p2p::PeerId id = zolv_p2p::PeerId::random();  // replaced by the node's own
  NodeCommandSender commands;
  std::vector<NodeEvent> events;
  bool ended = false;

  // Starts a node with `config` on `io`.
  static std::unique_ptr<TestNode> start(asio::io_context& io, NetworkConfig config) {
    auto key = zolv_p2p::Keypair::generate();
    auto parts = NetworkNode::create(io.get_executor(), std::move(key), std::move(config));
    EXPECT_TRUE(parts.has_value()) << (parts ? "" : parts.error().to_string());
    if (!parts) return nullptr;
    auto n = std::make_unique<TestNode>();
    n->id = parts->node->local_peer_id();
    n->commands = std::move(parts->commands);
    asio::co_spawn(io, [node = std::move(parts->node), self = n.get()]() mutable -> asio::awaitable<void> {
      co_await run_node_task(std::move(node));
      self->ended = true;
    }, asio::detached);
    asio::co_spawn(io, [rx = std::move(parts->events), self = n.get()]() mutable -> asio::awaitable<void> {
      while (auto ev = co_await rx.receive()) self->events.push_back(std::move(*ev));
    }, asio::detached);
    return n;
  }

  void command(NodeCommand c) { EXPECT_TRUE(commands.try_send(c).has_value()); }

  template <typename E>
  std::vector<E> all() const {
    std::vector<E> out;
    for (auto& e : events)
      if (auto* v = e.get_if<E>()) out.push_back(*v);
    return out;
  }
  // The address under which this node listens on `ip`, with its peer id; empty when none yet.
  std::optional<zolv_p2p::Multiaddr> listen_address(const std::string& ip) const {
    for (auto& l : all<NodeEvent::ListeningOn>())
      if (auto ep = l.address.quic_v1_endpoint(); ep && ep->address().to_string() == ip) return l.address.with_peer_id(id);
    return std::nullopt;
  }
  bool connected_to(const zolv_p2p::PeerId& peer) const {
    for (auto& c : all<NodeEvent::PeerConnected>())
      if (c.peer == peer) return true;
    return false;
  }
  std::optional<std::vector<uint8_t>> record(const std::string& key) const {
    for (auto& r : all<NodeEvent::DhtRecordFound>())
      if (std::string(r.key.begin(), r.key.end()) == key) return r.value;
    return std::nullopt;
  }
  // Shuts the node down and waits for its task to end.
  asio::awaitable<void> stop() {
    command(NodeCommand::Shutdown{});
    co_await eventually([this] { return ended; });
  }
};

inline std::vector<uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

}  // namespace zolv_network::testing

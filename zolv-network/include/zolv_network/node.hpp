#pragma once
// The network node: one task that owns the swarm and the batching stage. The application talks
// to it only through two bounded channels, `NodeCommand` in and `NodeEvent` out, and the task
// handles one item at a time, waiting inline for room in the event channel.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <zolv_p2p/multiaddr.hpp>
#include <zolv_p2p/peer_id.hpp>

#include <zolv_runtime/channel.hpp>

#include "zolv_network/config.hpp"
#include "zolv_network/error.hpp"
#include "zolv_network/swarm.hpp"

namespace zolv_network {

// The node's channels are the runtime's bounded channels.
using zolv_runtime::ChannelReceiver;
using zolv_runtime::ChannelSender;
using zolv_runtime::make_channel;
using zolv_runtime::TrySendError;

// Entries in each of the two channels.
inline constexpr std::size_t kNodeChannelCapacity = 256;
// Payload bytes of MessageReceived events waiting in the event channel: 256 events of the
// largest request would be 4 GiB, so beyond this the request waits (its transport keeps running).
inline constexpr std::size_t kEventPayloadBudget = 64 * 1024 * 1024;

// What the application asks of the node.
struct NodeCommand {
  struct SendMessage {
    zolv_p2p::PeerId peer;
    std::vector<uint8_t> data;
  };
  struct PutRecord {
    std::vector<uint8_t> key;
    std::vector<uint8_t> value;
    uint64_t ttl_secs = 0;
  };
  struct GetRecord {
    std::vector<uint8_t> key;
  };
  struct Dial {
    zolv_p2p::Multiaddr address;
  };
  struct Shutdown {};

  using Variant = std::variant<SendMessage, PutRecord, GetRecord, Dial, Shutdown>;
  Variant value;

  template <class V>
    requires(!std::is_same_v<std::remove_cvref_t<V>, NodeCommand> && std::is_constructible_v<Variant, V &&>)
  NodeCommand(V&& v) : value(std::forward<V>(v)) {}  // NOLINT: implicit from each variant

  template <class V>
  const V* get_if() const {
    return std::get_if<V>(&value);
  }
};

// What the node reports.
struct NodeEvent {
  struct MessageReceived {
    zolv_p2p::PeerId peer;
    std::vector<uint8_t> data;
  };
  // An empty address list reports a closed connection.
  struct PeerDiscovered {
    zolv_p2p::PeerId peer;
    std::vector<zolv_p2p::Multiaddr> addresses;
  };
  // `value` is always present when the node produces the event.
  struct DhtRecordFound {
    std::vector<uint8_t> key;
    std::optional<std::vector<uint8_t>> value;
  };
  struct PeerConnected {
    zolv_p2p::PeerId peer;
    // The address this side dialled; none for a connection the peer opened.
    std::optional<zolv_p2p::Multiaddr> dialled{};
  };
  struct ListeningOn {
    zolv_p2p::Multiaddr address;
  };

  using Variant = std::variant<MessageReceived, PeerDiscovered, DhtRecordFound, PeerConnected, ListeningOn>;
  Variant value;

  template <class V>
    requires(!std::is_same_v<std::remove_cvref_t<V>, NodeEvent> && std::is_constructible_v<Variant, V &&>)
  NodeEvent(V&& v) : value(std::forward<V>(v)) {}  // NOLINT: implicit from each variant

  template <class V>
  const V* get_if() const {
    return std::get_if<V>(&value);
  }
};

// Bytes an event counts against `kEventPayloadBudget` (the payload of MessageReceived).
std::size_t event_payload_bytes(const NodeEvent& event);

// The sending end of the command channel. Copies share the channel; when the last copy is
// dropped the node ends as after Shutdown. `send` waits for room and fails with "channel closed"
// once the node has ended.
class NodeCommandSender : public ChannelSender<NodeCommand> {
 public:
  NodeCommandSender() = default;
  explicit NodeCommandSender(ChannelSender<NodeCommand> s) : ChannelSender<NodeCommand>(std::move(s)) {}
  asio::awaitable<std::expected<void, NetworkError>> send(NodeCommand command);
};
using NodeCommandReceiver = ChannelReceiver<NodeCommand>;

using NodeEventSender = ChannelSender<NodeEvent>;
// The one receiving end of the event channel; `receive` gives nullopt once the node has ended and
// every event is taken. A cancelled receive takes no event.
class NodeEventReceiver : public ChannelReceiver<NodeEvent> {
 public:
  NodeEventReceiver() = default;
  explicit NodeEventReceiver(ChannelReceiver<NodeEvent> r) : ChannelReceiver<NodeEvent>(std::move(r)) {}
};

// The two channels with their bounds.
std::pair<NodeCommandSender, NodeCommandReceiver> make_command_channel();
std::pair<NodeEventSender, NodeEventReceiver> make_event_channel();

class NetworkNode;

// Asked before a received request is queued: false answers it "not accepted" at once and drops
// it, so its sender does not count it as delivered. It must not wait.
using InboundFilter = std::function<bool(const zolv_p2p::PeerId& peer, std::span<const uint8_t> data)>;

// What `NetworkNode::create` hands back.
struct NetworkNodeParts {
  std::unique_ptr<NetworkNode> node;
  NodeCommandSender commands;
  NodeEventReceiver events;
  // The peers whose connections the node keeps against strangers; the application fills it.
  std::shared_ptr<KeptPeers> kept_peers = std::make_shared<KeptPeers>();
};

class NetworkNode {
 public:
  // Builds the swarm (`build_swarm`, with the multicast DNS field from `mdns` when given), the
  // batching stage and both channels on `executor`. Nothing listens until `run`.
  static std::expected<NetworkNodeParts, NetworkError> create(asio::any_io_executor executor,
                                                              zolv_p2p::Keypair keypair, NetworkConfig config,
                                                              MdnsFactory mdns = {});
  // The same around a swarm built elsewhere (tests drive the node through a fake one).
  static NetworkNodeParts with_swarm(std::unique_ptr<Swarm> swarm, NetworkConfig config);

  ~NetworkNode();
  NetworkNode(const NetworkNode&) = delete;
  NetworkNode& operator=(const NetworkNode&) = delete;

  const zolv_p2p::PeerId& local_peer_id() const;
  // Set before `run`; none: every request is queued.
  void set_inbound_filter(InboundFilter filter);
  // The swarm's executor, where the node runs.
  asio::any_io_executor executor() const;
  // Runs on the swarm's executor until Shutdown or until every command sender is gone; fails
  // with the error of `start_listening`. Consumes the node: its end drops the swarm, every
  // connection and both channel ends.
  static asio::awaitable<std::expected<void, NetworkError>> run(std::unique_ptr<NetworkNode> node);

  struct Impl;

 private:
  explicit NetworkNode(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// How often the batching stage is flushed at the latest.
inline constexpr std::chrono::seconds kMixnetFlushInterval{5};

// The node task: runs the node, logs "[ZOLV] Network node error: {}" when it failed and always
// "[ZOLV] Network node stopped." (target zolv_desktop_lib::network).
asio::awaitable<void> run_node_task(std::unique_ptr<NetworkNode> node);

}  // namespace zolv_network

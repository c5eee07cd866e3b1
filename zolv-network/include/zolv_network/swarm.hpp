#pragma once
// The node's swarm: the host (QUIC connections, identify) with the behaviours on its streams
// (Kademlia, the message protocol) and a slot for multicast DNS, composed as `ZolvBehaviour`. What happens arrives as `SwarmEvent`s,
// taken without waiting once `event_ready` returned, so the node can wait on several sources.
// `Swarm` is an interface so the node can be driven through a fake one in tests.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <zolv_p2p/host.hpp>
#include <zolv_p2p/kad.hpp>
#include <zolv_p2p/multiaddr.hpp>
#include <zolv_p2p/peer_id.hpp>
#include <zolv_p2p/request_response.hpp>

#include "zolv_network/config.hpp"
#include "zolv_network/error.hpp"
#include "zolv_network/kept_peers.hpp"
#include "zolv_network/messaging.hpp"

namespace zolv_network {

// ---- multicast DNS slot (the module that fills it lives in mdns/) ----

using PeerAddress = std::pair<zolv_p2p::PeerId, zolv_p2p::Multiaddr>;

struct MdnsEvent {
  enum class Kind { Discovered, Expired };
  Kind kind;
  std::vector<PeerAddress> peers;
};

// What the composed behaviour asks of its multicast DNS field.
class MdnsBehaviour {
 public:
  virtual ~MdnsBehaviour() = default;
  // Swarm-wide events: the swarm's listen addresses come and go.
  virtual void on_new_listen_addr(const zolv_p2p::Multiaddr& address) = 0;
  virtual void on_expired_listen_addr(const zolv_p2p::Multiaddr& address) = 0;
  // Addresses it knows for `peer` (contributed when the swarm connects to it).
  virtual std::vector<zolv_p2p::Multiaddr> addresses_of_peer(const zolv_p2p::PeerId& peer) const = 0;
  // The next event; nullopt once shut down.
  virtual asio::awaitable<std::optional<MdnsEvent>> next_event() = 0;
  virtual void shutdown() = 0;
};

// Reports that a peer is reachable at an address (multicast DNS calls it for what it finds): the
// address goes to the host's address book.
using NewAddressHook = std::function<void(const zolv_p2p::PeerId&, const zolv_p2p::Multiaddr&)>;

// Builds the multicast DNS field on the swarm's executor; an error fails `build_swarm`.
using MdnsFactory = std::function<std::expected<std::unique_ptr<MdnsBehaviour>, std::string>(
    asio::any_io_executor executor, const zolv_p2p::PeerId& local_peer_id, NewAddressHook on_new_address)>;

// ---- the composed behaviour ----

// Identify is served by the host; these are its settings.
struct IdentifyBehaviour {
  std::string protocol_version;
  std::optional<zolv_p2p::PublicKey> public_key;
};

// The message protocol: a request-response behaviour on the host's streams, and its settings.
struct MessagingBehaviour {
  std::string protocol = std::string(kMessageProtocol);
  std::chrono::milliseconds request_timeout{30'000};
  std::size_t max_concurrent_streams = 100;
  std::shared_ptr<zolv_p2p::RequestResponse> request_response;
};

struct ZolvBehaviour {
  std::shared_ptr<zolv_p2p::Kademlia> kademlia;
  // Shared with the swarm's event pumps, which may run once more after the swarm is gone.
  std::shared_ptr<MdnsBehaviour> mdns;  // empty while no multicast DNS module is wired
  IdentifyBehaviour identify;
  MessagingBehaviour messaging;
};

// Answers one inbound message request; false when the requester is gone (or answered).
class MessageResponder {
 public:
  virtual ~MessageResponder() = default;
  virtual bool send(MessageResponse response) = 0;
};

struct MessagingEvent {
  struct InboundRequest {
    zolv_p2p::PeerId peer;
    MessageRequest request;
    std::unique_ptr<MessageResponder> channel;
  };
  struct ResponseReceived {
    zolv_p2p::PeerId peer;
    MessageResponse response;
  };
  struct OutboundFailure {
    zolv_p2p::PeerId peer;
    std::string error;
  };
  struct InboundFailure {
    zolv_p2p::PeerId peer;
    std::string error;
  };
  std::variant<InboundRequest, ResponseReceived, OutboundFailure, InboundFailure> value;
};

struct ZolvBehaviourEvent {
  struct Kademlia {
    zolv_p2p::KadEvent event;
  };
  struct Mdns {
    MdnsEvent event;
  };
  struct Identify {
    zolv_p2p::IdentifyReceived event;
  };
  struct Messaging {
    MessagingEvent event;
  };
  std::variant<Kademlia, Mdns, Identify, Messaging> value;
};

using SwarmEvent = std::variant<zolv_p2p::ConnectionEstablished, zolv_p2p::ConnectionClosed, zolv_p2p::NewListenAddr,
                                zolv_p2p::ExpiredListenAddr, zolv_p2p::OutgoingConnectionError, ZolvBehaviourEvent>;

// ---- the swarm ----

class Swarm {
 public:
  virtual ~Swarm() = default;

  virtual const zolv_p2p::PeerId& local_peer_id() const = 0;
  // Everything of the swarm runs here; call the members from it.
  virtual asio::any_io_executor executor() const = 0;

  virtual std::expected<void, std::string> listen_on(const zolv_p2p::Multiaddr& address) = 0;
  // Starts a dial; refused at once only when the swarm cannot take it.
  virtual std::expected<void, std::string> dial(const zolv_p2p::Multiaddr& address) = 0;
  virtual bool is_connected(const zolv_p2p::PeerId& peer) const = 0;
  // A dial of this address (or of its /p2p/ peer) is under way.
  virtual bool is_dialing(const zolv_p2p::Multiaddr& address) const = 0;

  // Returns once `try_next_event` has an event (or the swarm has ended); takes nothing, so a
  // cancelled wait loses nothing.
  virtual asio::awaitable<void> event_ready() = 0;
  virtual bool has_event() const = 0;
  virtual std::optional<SwarmEvent> try_next_event() = 0;

  // Kademlia.
  virtual void kad_add_address(const zolv_p2p::PeerId& peer, const zolv_p2p::Multiaddr& address) = 0;
  virtual std::expected<void, std::string> kad_bootstrap() = 0;
  virtual void kad_get_record(std::vector<uint8_t> key) = 0;
  virtual std::expected<void, std::string> kad_put_record(zolv_p2p::KadRecord record) = 0;

  // The address book: a discovered address goes to Kademlia and to the host's address table.
  virtual void add_peer_address(const zolv_p2p::PeerId& peer, const zolv_p2p::Multiaddr& address) = 0;

  // The message protocol: sends a request, connecting first when needed; the outcome arrives
  // as a Messaging event.
  virtual void send_request(const zolv_p2p::PeerId& peer, MessageRequest request) = 0;

  virtual void shutdown() = 0;
};

// Settings of the stack that the node fixes (the rest are the stack's defaults).
inline constexpr std::chrono::seconds kIdleConnectionTimeout{3600};
inline constexpr std::chrono::seconds kConnectionSetupTimeout{10};
inline constexpr std::chrono::seconds kMessageRequestTimeout{30};
inline constexpr std::size_t kMessageMaxConcurrentStreams = 100;
inline constexpr std::string_view kAgentVersion = "zolv-desktop/0.1.0";

// Builds the swarm over `ZolvBehaviour` on `executor`; reads only `protocol_version`. Fails with
// NetworkError::Swarm "behaviour init failed: {}". The peers in `kept` keep their connection
// slots against strangers.
std::expected<std::unique_ptr<Swarm>, NetworkError> build_swarm(asio::any_io_executor executor,
                                                                 zolv_p2p::Keypair keypair,
                                                                 const NetworkConfig& config,
                                                                 MdnsFactory mdns = {},
                                                                 std::shared_ptr<const KeptPeers> kept = {});

// Listens on "/ip4/0.0.0.0/udp/{listen_port}/quic-v1" and seeds Kademlia with the bootstrap
// entries that carry a /p2p/ peer (then starts one bootstrap; none for an empty list).
std::expected<void, NetworkError> start_listening(Swarm& swarm, const NetworkConfig& config);

}  // namespace zolv_network

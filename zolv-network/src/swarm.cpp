/*
 * Turns the event streams of a p2p host, Kademlia and optional mDNS into one queue of SwarmEvent,
 * and passes commands the other way straight to those components. build_swarm creates the host
 * first, then Kademlia and mDNS on top of it, and hands them to ZolvSwarm, whose constructor
 * starts one pump coroutine per source. The pumps share a bounded channel, which the owner drains
 * with event_ready and try_next_event. start_listening comes afterwards, on the finished swarm.
 * Shutting down stops the sources, with the host last.
 */
#include "zolv_network/swarm.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <zolv_runtime/channel.hpp>

#include "log.hpp"

namespace zolv_network {

using zolv_runtime::ChannelReceiver;
using zolv_runtime::ChannelSender;
using zolv_runtime::make_channel;

namespace {

// Swarm events waiting for the node; the sources wait for room beyond this.
constexpr std::size_t kSwarmEventCapacity = 256;

// Carries the answer to one inbound request back to the host. It owns the response channel, so the
// request can travel through the event queue and be answered later; of the response only the
// accepted flag is passed on.
class HostResponder final : public MessageResponder {
 public:
  explicit HostResponder(zolv_p2p::ResponseChannel channel) : channel_(std::move(channel)) {}
  bool send(MessageResponse response) override { return channel_.send(response.accepted); }

 private:
  zolv_p2p::ResponseChannel channel_;
};

std::shared_ptr<zolv_p2p::RequestCodec> message_codec() {
  return zolv_p2p::make_request_codec<MessageCodec, MessageRequest, MessageResponse>();
}

class ZolvSwarm final : public Swarm {
 public:
  ZolvSwarm(std::shared_ptr<zolv_p2p::Host> host, ZolvBehaviour behaviour)
      : host_(std::move(host)), behaviour_(std::move(behaviour)) {
    auto [tx, rx] = make_channel<SwarmEvent>(kSwarmEventCapacity);
    events_ = std::move(rx);
    // The pumps are static and receive their sources and sender by value, so a detached coroutine
    // that outlives this object touches none of its members. The local tx goes away with the
    // constructor, which leaves the pumps as the only senders.
    asio::co_spawn(host_->executor(), pump_host(host_, tx, behaviour_.mdns), asio::detached);
    asio::co_spawn(host_->executor(), pump_kad(behaviour_.kademlia, tx), asio::detached);
    if (behaviour_.mdns) asio::co_spawn(host_->executor(), pump_mdns(behaviour_.mdns, tx), asio::detached);
  }
  ~ZolvSwarm() override { shutdown(); }

  const zolv_p2p::PeerId& local_peer_id() const override { return host_->local_peer_id(); }
  asio::any_io_executor executor() const override { return host_->executor(); }

  std::expected<void, std::string> listen_on(const zolv_p2p::Multiaddr& address) override {
    auto r = host_->listen(address);
    if (!r) return std::unexpected(r.error().message);
    return {};
  }
  std::expected<void, std::string> dial(const zolv_p2p::Multiaddr& address) override {
    auto r = host_->dial(address);
    if (!r) return std::unexpected(r.error().message);
    return {};
  }
  bool is_connected(const zolv_p2p::PeerId& peer) const override { return host_->is_connected(peer); }
  bool is_dialing(const zolv_p2p::Multiaddr& address) const override { return host_->is_dialing(address); }

  asio::awaitable<void> event_ready() override {
    if (events_.is_finished()) {
      // Nothing will come any more: wait until cancelled.
      asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
      // as_tuple delivers the cancellation as an error code instead of an exception, so the wait
      // ends with a normal return.
      co_await never.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      co_return;
    }
    co_await events_.ready();
  }
  bool has_event() const override { return events_.size() > 0; }
  std::optional<SwarmEvent> try_next_event() override { return events_.try_receive(); }

  void kad_add_address(const zolv_p2p::PeerId& peer, const zolv_p2p::Multiaddr& address) override {
    (void)behaviour_.kademlia->add_address(peer, address);
  }
  std::expected<void, std::string> kad_bootstrap() override {
    auto r = behaviour_.kademlia->bootstrap();
    if (!r) return std::unexpected(r.error().message);
    return {};
  }
  void kad_get_record(std::vector<uint8_t> key) override { (void)behaviour_.kademlia->get_record(std::move(key)); }
  std::expected<void, std::string> kad_put_record(zolv_p2p::KadRecord record) override {
    auto r = behaviour_.kademlia->put_record(std::move(record));
    if (!r) return std::unexpected(r.error().message);
    return {};
  }

  void add_peer_address(const zolv_p2p::PeerId& peer, const zolv_p2p::Multiaddr& address) override {
    (void)behaviour_.kademlia->add_address(peer, address);
    host_->add_address(peer, address);  // also when Kademlia has no room for the peer
  }

  // Nothing is reported here: a response or failure comes later through pump_host, as a
  // ResponseReceived or OutboundFailure that names the peer.
  void send_request(const zolv_p2p::PeerId& peer, MessageRequest request) override {
    (void)host_->send_request(peer, std::move(request.data));
  }

  void shutdown() override {
    // May be called explicitly before the destructor calls it again; the flag makes the second
    // call a no-op.
    if (stopped_) return;
    stopped_ = true;
    if (behaviour_.mdns) behaviour_.mdns->shutdown();
    behaviour_.kademlia->shutdown();
    host_->shutdown();
  }

 private:
  // Translates host events until the host runs out of them or a send fails. Events of the identify
  // and message protocols are wrapped in a ZolvBehaviourEvent; everything else goes on under its
  // own type. mdns may be null.
  static asio::awaitable<void> pump_host(std::shared_ptr<zolv_p2p::Host> host, ChannelSender<SwarmEvent> tx,
                                         std::shared_ptr<MdnsBehaviour> mdns) {
    while (auto ev = co_await host->next_event()) {
      // The visitor is a plain lambda and cannot co_await, so it leaves its result here and the
      // send waits until after the visit. Every branch fills it, which is why it can be
      // dereferenced unchecked.
      std::optional<SwarmEvent> out;
      std::visit(
          [&](auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, zolv_p2p::IdentifyReceived>) {
              out.emplace(ZolvBehaviourEvent{ZolvBehaviourEvent::Identify{std::move(e)}});
            } else if constexpr (std::is_same_v<E, zolv_p2p::InboundRequest>) {
              MessagingEvent m{MessagingEvent::InboundRequest{
                  e.peer, MessageRequest{std::move(e.data)}, std::make_unique<HostResponder>(std::move(e.channel))}};
              out.emplace(ZolvBehaviourEvent{ZolvBehaviourEvent::Messaging{std::move(m)}});
            } else if constexpr (std::is_same_v<E, zolv_p2p::ResponseReceived>) {
              MessagingEvent m{MessagingEvent::ResponseReceived{e.peer, MessageResponse{e.accepted}}};
              out.emplace(ZolvBehaviourEvent{ZolvBehaviourEvent::Messaging{std::move(m)}});
            } else if constexpr (std::is_same_v<E, zolv_p2p::OutboundFailure>) {
              MessagingEvent m{MessagingEvent::OutboundFailure{e.peer, std::move(e.error)}};
              out.emplace(ZolvBehaviourEvent{ZolvBehaviourEvent::Messaging{std::move(m)}});
            } else if constexpr (std::is_same_v<E, zolv_p2p::InboundFailure>) {
              MessagingEvent m{MessagingEvent::InboundFailure{e.peer, std::move(e.error)}};
              out.emplace(ZolvBehaviourEvent{ZolvBehaviourEvent::Messaging{std::move(m)}});
            } else {
              // Swarm-wide events reach every field that wants them.
              if constexpr (std::is_same_v<E, zolv_p2p::NewListenAddr>) {
                // mDNS reads the address before the event is moved into out below; the event still
                // goes into the queue as well.
                if (mdns) mdns->on_new_listen_addr(e.address);
              }
              if constexpr (std::is_same_v<E, zolv_p2p::ExpiredListenAddr>) {
                if (mdns) mdns->on_expired_listen_addr(e.address);
              }
              out.emplace(std::move(e));
            }
          },
          *ev);
      auto sent = co_await tx.send(std::move(*out));
      if (!sent) co_return;
    }
  }

  static asio::awaitable<void> pump_kad(std::shared_ptr<zolv_p2p::Kademlia> kad, ChannelSender<SwarmEvent> tx) {
    while (auto ev = co_await kad->next_event()) {
      SwarmEvent out = ZolvBehaviourEvent{ZolvBehaviourEvent::Kademlia{std::move(*ev)}};
      auto sent = co_await tx.send(std::move(out));
      if (!sent) co_return;
    }
  }

  // Started only when mDNS is configured, so mdns is not null here, unlike in pump_host.
  static asio::awaitable<void> pump_mdns(std::shared_ptr<MdnsBehaviour> mdns, ChannelSender<SwarmEvent> tx) {
    while (auto ev = co_await mdns->next_event()) {
      SwarmEvent out = ZolvBehaviourEvent{ZolvBehaviourEvent::Mdns{std::move(*ev)}};
      auto sent = co_await tx.send(std::move(out));
      if (!sent) co_return;
    }
  }

  std::shared_ptr<zolv_p2p::Host> host_;
  ZolvBehaviour behaviour_;
  ChannelReceiver<SwarmEvent> events_;
  bool stopped_ = false;
};

}  // namespace

// Assembles a swarm that is not listening yet. A failure of the host or of mDNS comes back as a
// Swarm error with a common prefix; cause x, for instance, gives "behaviour init failed: x". An
// empty mdns factory leaves discovery out, and a null kept leaves is_protected at its default.
std::expected<std::unique_ptr<Swarm>, NetworkError> build_swarm(asio::any_io_executor executor,
                                                                 zolv_p2p::Keypair keypair,
                                                                 const NetworkConfig& config, MdnsFactory mdns,
                                                                 std::shared_ptr<const KeptPeers> kept) {
  const zolv_p2p::PeerId local = keypair.peer_id();
  auto fail = [](const std::string& cause) {
    return std::unexpected(NetworkError::Swarm(fmt::format("behaviour init failed: {}", cause)));
  };

  ZolvBehaviour behaviour;
  behaviour.identify = IdentifyBehaviour{config.protocol_version, keypair.public_key()};
  behaviour.messaging = MessagingBehaviour{};
  behaviour.messaging.request_timeout = kMessageRequestTimeout;
  behaviour.messaging.max_concurrent_streams = kMessageMaxConcurrentStreams;

  // The host carries the transport, identify and the message protocol.
  zolv_p2p::HostConfig host_config;
  host_config.quic.handshake_timeout = kConnectionSetupTimeout;
  host_config.protocol_version = behaviour.identify.protocol_version;
  host_config.agent_version = std::string(kAgentVersion);
  host_config.request_protocol = behaviour.messaging.protocol;
  host_config.codec = message_codec();
  host_config.request_timeout = behaviour.messaging.request_timeout;
  host_config.max_concurrent_streams = behaviour.messaging.max_concurrent_streams;
  host_config.idle_connection_timeout = kIdleConnectionTimeout;
  // The callback holds its own reference to kept, so the set stays alive as long as the callback
  // exists.
  if (kept) host_config.is_protected = [kept](const zolv_p2p::PeerId& peer) { return kept->contains(peer); };
  auto host = zolv_p2p::Host::create(executor, keypair, std::move(host_config));
  if (!host) return fail(host.error().message);

  zolv_p2p::KadConfig kad_config;
  kad_config.protocol = config.kademlia_protocol();
  behaviour.kademlia = zolv_p2p::Kademlia::create(*host, std::move(kad_config));

  if (mdns) {
    // A strong reference would keep the host alive from inside the mDNS component. With the weak
    // one, addresses found after the host is gone are simply ignored.
    std::weak_ptr<zolv_p2p::Host> weak = *host;
    NewAddressHook hook = [weak](const zolv_p2p::PeerId& peer, const zolv_p2p::Multiaddr& address) {
      if (auto h = weak.lock()) h->add_address(peer, address);
    };
    auto made = mdns((*host)->executor(), local, std::move(hook));
    if (!made) {
      // No ZolvSwarm exists yet to do this in its destructor, so the parts already created are
      // shut down by hand, in the same order as there.
      behaviour.kademlia->shutdown();
      (*host)->shutdown();
      return fail(made.error());
    }
    behaviour.mdns = std::move(*made);
  }
  return std::unique_ptr<Swarm>(new ZolvSwarm(std::move(*host), std::move(behaviour)));
}

// Opens the QUIC listener on all IPv4 interfaces and then seeds Kademlia. Port 4001, for example,
// gives an address ending in udp/4001/quic-v1, while port 0 lets the system choose. Only the
// listening part can fail the call: bootstrap entries that do not parse or carry no peer id are
// skipped.
std::expected<void, NetworkError> start_listening(Swarm& swarm, const NetworkConfig& config) {
  const std::string text = fmt::format("/ip4/0.0.0.0/udp/{}/quic-v1", config.listen_port);
  auto address = zolv_p2p::Multiaddr::parse(text);
  if (!address) return std::unexpected(NetworkError::Transport(fmt::format("invalid listen address: {}", address.error().message)));
  if (auto r = swarm.listen_on(*address); !r)
    return std::unexpected(NetworkError::Transport(fmt::format("listen failed: {}", r.error())));
  // With an empty list no bootstrap is attempted; with entries that were all skipped it still is.
  if (!config.bootstrap_peers.empty()) {
    for (const auto& entry : config.bootstrap_peers) {
      auto parsed = zolv_p2p::Multiaddr::parse(entry);
      if (!parsed) continue;
      auto peer = parsed->peer_id();
      if (!peer) continue;
      swarm.kad_add_address(*peer, *parsed);
    }
    (void)swarm.kad_bootstrap();  // its outcome does not matter, not even "no known peers"
  }
  return {};
}

}  // namespace zolv_network

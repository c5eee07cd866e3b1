/*
 * Runs one loop that takes swarm events, application commands and a flush timer, one item per
 * pass. Commands turn into swarm calls, but message payloads go through the mixnet queue first and
 * reach the swarm only when a batch is flushed. Swarm events turn into NodeEvents, and a full
 * event channel holds up the whole loop until the application takes something. The handlers are
 * awaited one after another on the swarm's executor, so they share Impl without a lock. The
 * inbound filter has to be set before run, which consumes the node.
 */
#include "zolv_network/node.hpp"

#include <chrono>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <zolv_p2p/kad_record.hpp>

#include "log.hpp"
#include "zolv_network/mixnet.hpp"
#include "zolv_network/swarm.hpp"

namespace zolv_network {

using namespace asio::experimental::awaitable_operators;

// with_swarm fills these fields by position, so their order must match the initializer there. The
// filter is left out of it and starts empty, which lets every request through.
struct NetworkNode::Impl {
  std::unique_ptr<Swarm> swarm;
  MixnetRouter mixnet;
  NetworkConfig config;
  NodeCommandReceiver command_rx;
  NodeEventSender event_tx;
  InboundFilter inbound_filter;

  asio::awaitable<std::expected<void, NetworkError>> run();
  asio::awaitable<void> handle_command(NodeCommand command);
  asio::awaitable<void> handle_swarm_event(SwarmEvent event);
  asio::awaitable<void> handle_behaviour_event(ZolvBehaviourEvent event);
  asio::awaitable<void> flush_mixnet();
  // Sends an event, waiting for room; false when the receiver is gone (the event is dropped).
  asio::awaitable<bool> send_event(NodeEvent event);
  void dial(const zolv_p2p::Multiaddr& address);
};

namespace {

std::shared_ptr<spdlog::logger> node_log() { return logging::logger(logging::kNetworkNode); }

}  // namespace

NetworkNode::NetworkNode(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
NetworkNode::~NetworkNode() {
  // The swarm is told to shut down while the other members still exist; they are destroyed only
  // after this body.
  if (impl_ && impl_->swarm) impl_->swarm->shutdown();
}

const zolv_p2p::PeerId& NetworkNode::local_peer_id() const { return impl_->swarm->local_peer_id(); }
void NetworkNode::set_inbound_filter(InboundFilter filter) { impl_->inbound_filter = std::move(filter); }
asio::any_io_executor NetworkNode::executor() const { return impl_->swarm->executor(); }

std::expected<NetworkNodeParts, NetworkError> NetworkNode::create(asio::any_io_executor executor,
                                                                  zolv_p2p::Keypair keypair, NetworkConfig config,
                                                                  MdnsFactory mdns) {
  // Made before the swarm because both sides share it: the swarm gets a read-only view, the
  // application the writable pointer in the returned parts.
  auto kept = std::make_shared<KeptPeers>();
  auto swarm = build_swarm(std::move(executor), std::move(keypair), config, std::move(mdns), kept);
  if (!swarm) return std::unexpected(swarm.error());
  auto parts = with_swarm(std::move(*swarm), std::move(config));
  // Replaces the fresh set that NetworkNodeParts creates by default; otherwise the application
  // would fill a set the swarm does not read.
  parts.kept_peers = std::move(kept);
  return parts;
}

NetworkNodeParts NetworkNode::with_swarm(std::unique_ptr<Swarm> swarm, NetworkConfig config) {
  auto [command_tx, command_rx] = make_command_channel();
  auto [event_tx, event_rx] = make_event_channel();
  // Braced initializers are evaluated left to right, so the batch settings are read from config
  // before it is moved into its field.
  auto impl = std::unique_ptr<Impl>(new Impl{std::move(swarm),
                                             MixnetRouter(config.mixnet_batch_size, config.mixnet_max_delay_ms),
                                             std::move(config), std::move(command_rx), std::move(event_tx)});
  NetworkNodeParts parts;
  parts.node = std::unique_ptr<NetworkNode>(new NetworkNode(std::move(impl)));
  parts.commands = std::move(command_tx);
  parts.events = std::move(event_rx);
  return parts;
}

asio::awaitable<std::expected<void, NetworkError>> NetworkNode::run(std::unique_ptr<NetworkNode> node) {
  // Everything of the node runs on the swarm's executor, whoever awaits it.
  auto ex = node->executor();
  // The executor was read before the lambda takes the node over. From here the coroutine owns the
  // node, so it lives as long as the loop does, and the caller only waits for the result.
  auto op = asio::co_spawn(
      ex,
      [node = std::move(node)]() mutable -> asio::awaitable<std::expected<void, NetworkError>> {
        auto result = co_await node->impl_->run();
        node.reset();  // drops the swarm, every connection and both channel ends here
        co_return result;
      },
      asio::use_awaitable);
  auto result = co_await std::move(op);
  co_return result;
}

asio::awaitable<std::expected<void, NetworkError>> NetworkNode::Impl::run() {
  // A failure here ends the run before the loop, so no command is taken and no event is sent.
  if (auto listening = start_listening(*swarm, config); !listening) co_return std::unexpected(listening.error());

  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  auto next_tick = std::chrono::steady_clock::now();  // the first tick is due at once
  bool running = true;
  while (running) {
    // Reads the clock at each call, so a tick that falls due during the wait below is seen in the
    // same pass.
    const auto tick_due = [&] { return std::chrono::steady_clock::now() >= next_tick; };
    // Waits only when no source has anything, so a backlog is worked off without arming the timer.
    if (!swarm->has_event() && !command_rx.ready_now() && !tick_due()) {
      // Waiting takes nothing from any source, so the sources that did not win lose nothing.
      timer.expires_at(next_tick);
      // The first source to finish cancels the other waits. as_tuple makes the timer hand back its
      // error code as a value, so a cancelled timer does not throw.
      co_await (swarm->event_ready() || command_rx.ready() ||
                timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
    }
    // Each pass starts at a random source and tries the others after it, so none starves.
    const auto start = uniform_below(3);
    // A start of 2 tries the timer, then the swarm, then commands. The break after a handled item
    // leaves this inner loop, so each pass handles at most one.
    for (uint64_t k = 0; k < 3; ++k) {
      const auto source = (start + k) % 3;
      if (source == 0 && swarm->has_event()) {
        // If nothing comes back despite has_event, the pass goes on to the next source instead of
        // breaking.
        if (auto ev = swarm->try_next_event()) {
          co_await handle_swarm_event(std::move(*ev));
          break;
        }
      } else if (source == 1 && command_rx.ready_now()) {
        // ready_now is also true for a closed channel, which is how an empty result here comes to
        // mean that the senders are gone.
        auto command = command_rx.try_receive();
        if (!command || command->get_if<NodeCommand::Shutdown>()) {
          running = false;  // Shutdown, or every sender is gone
          break;
        }
        co_await handle_command(std::move(*command));
        break;
      } else if (source == 2 && tick_due()) {
        // Counting from the due time keeps the rhythm steady: a tick due at second 10 and handled
        // at 12 leaves the next at 15. Handled at 17, 15 has already passed, so the next is 22.
        next_tick += kMixnetFlushInterval;
        // A tick missed while an item was handled is not made up.
        if (next_tick < std::chrono::steady_clock::now()) next_tick = std::chrono::steady_clock::now() + kMixnetFlushInterval;
        co_await flush_mixnet();
        break;
      }
    }
  }
  node_log()->info("Network node shutting down");
  co_return std::expected<void, NetworkError>{};
}

// Suspends the node loop while the channel is full. Only the MessageReceived path uses the result,
// to answer the requester; for other events a missing receiver just means the event is dropped.
asio::awaitable<bool> NetworkNode::Impl::send_event(NodeEvent event) {
  auto sent = co_await event_tx.send(std::move(event));
  co_return sent.has_value();
}

void NetworkNode::Impl::dial(const zolv_p2p::Multiaddr& address) {
  // Both sides dial on discovery and again on every closed connection: a peer that is connected
  // or being dialled already gets no further dial.
  if (auto peer = address.peer_id(); peer && swarm->is_connected(*peer)) {
    node_log()->debug("Not dialing {}: already connected to {}", address, *peer);
    return;
  }
  // An address without a /p2p/ peer skips the connection check above and is held back only by this
  // one.
  if (swarm->is_dialing(address)) {
    node_log()->debug("Not dialing {}: a dial is already in progress", address);
    return;
  }
  // Covers only an immediate refusal, which is logged and not reported to whoever sent the
  // command.
  if (auto r = swarm->dial(address); !r) node_log()->warn("Failed to dial {}: {}", address, r.error());
}

asio::awaitable<void> NetworkNode::Impl::handle_command(NodeCommand command) {
  if (auto* send = std::get_if<NodeCommand::SendMessage>(&command.value)) {
    EncryptedEnvelope envelope{std::move(send->data), false};
    // A full batch goes out at once; otherwise the payload waits for later messages or the next
    // timer tick, at most about kMixnetFlushInterval while the loop is idle.
    if (mixnet.queue_message(std::move(envelope), send->peer)) co_await flush_mixnet();
  } else if (auto* put = std::get_if<NodeCommand::PutRecord>(&command.value)) {
    // The record always names this node as publisher, whatever the command holds. The result of
    // the put is discarded, so the application gets no answer to it.
    zolv_p2p::KadRecord record;
    record.key = std::move(put->key);
    record.value = std::move(put->value);
    record.publisher = swarm->local_peer_id();
    // Saturates: a huge time-to-live means "as long as possible", never an overflow into the past.
    record.expires = zolv_p2p::kad_expiry(std::chrono::steady_clock::now(), put->ttl_secs);
    (void)swarm->kad_put_record(std::move(record));
  } else if (auto* get = std::get_if<NodeCommand::GetRecord>(&command.value)) {
    // Only starts the lookup; a found record comes back later as a Kademlia event and is passed on
    // by handle_behaviour_event.
    swarm->kad_get_record(std::move(get->key));
  } else if (auto* dial_cmd = std::get_if<NodeCommand::Dial>(&command.value)) {
    dial(dial_cmd->address);
  }
}

// Connection and listen changes are translated here and behaviour events passed on. Expired listen
// addresses and outgoing connection errors match no branch, so they produce neither a log line nor
// a NodeEvent.
asio::awaitable<void> NetworkNode::Impl::handle_swarm_event(SwarmEvent event) {
  if (auto* up = std::get_if<zolv_p2p::ConnectionEstablished>(&event)) {
    node_log()->info("Connection established with {}", up->peer);
    NodeEvent ev = NodeEvent::PeerConnected{up->peer};
    if (up->outbound) std::get<NodeEvent::PeerConnected>(ev.value).dialled = up->remote_address;
    co_await send_event(std::move(ev));
  } else if (auto* down = std::get_if<zolv_p2p::ConnectionClosed>(&event)) {
    node_log()->info("Connection closed with {}", down->peer);
    // PeerDiscovered doubles as the disconnect notice, so the address list has to stay empty here.
    NodeEvent ev = NodeEvent::PeerDiscovered{down->peer, {}};
    co_await send_event(std::move(ev));
  } else if (auto* listen = std::get_if<zolv_p2p::NewListenAddr>(&event)) {
    node_log()->info("Listening on {}", listen->address);
    NodeEvent ev = NodeEvent::ListeningOn{listen->address};
    co_await send_event(std::move(ev));
  } else if (auto* behaviour = std::get_if<ZolvBehaviourEvent>(&event)) {
    co_await handle_behaviour_event(std::move(*behaviour));
  }
}

asio::awaitable<void> NetworkNode::Impl::handle_behaviour_event(ZolvBehaviourEvent event) {
  if (auto* kad = std::get_if<ZolvBehaviourEvent::Kademlia>(&event.value)) {
    if (auto* found = std::get_if<zolv_p2p::KadGetRecordFound>(&kad->event)) {
      NodeEvent ev = NodeEvent::DhtRecordFound{std::move(found->key), std::move(found->value)};
      co_await send_event(std::move(ev));
    } else if (std::holds_alternative<zolv_p2p::KadGetRecordNotFound>(kad->event)) {
      // The application gets no event for a failed lookup, so silence is the only sign it has.
      node_log()->debug("DHT get record failed");
    }
  } else if (auto* mdns = std::get_if<ZolvBehaviourEvent::Mdns>(&event.value)) {
    if (mdns->event.kind == MdnsEvent::Kind::Discovered) {
      // Sends one event per address: a peer found at two addresses is reported twice. The address
      // is stored before the event goes out, so it is already known if the application reacts by
      // contacting the peer.
      for (auto& [peer, address] : mdns->event.peers) {
        node_log()->info("mDNS discovered peer: {} at {}", peer, address);
        swarm->add_peer_address(peer, address);
        NodeEvent ev = NodeEvent::PeerDiscovered{peer, {address}};
        co_await send_event(std::move(ev));
      }
    } else {
      for (auto& [peer, address] : mdns->event.peers) node_log()->debug("mDNS peer expired: {}", peer);
    }
  } else if (auto* id = std::get_if<ZolvBehaviourEvent::Identify>(&event.value)) {
    node_log()->debug("Identified peer {}: {}", id->event.peer, id->event.info.protocol_version.value_or(""));
    // These addresses go to Kademlia alone, while the multicast DNS branch uses add_peer_address,
    // which also fills the host's address table.
    for (const auto& address : id->event.info.listen_addrs) swarm->kad_add_address(id->event.peer, address);
  } else if (auto* msg = std::get_if<ZolvBehaviourEvent::Messaging>(&event.value)) {
    if (auto* req = std::get_if<MessagingEvent::InboundRequest>(&msg->event.value)) {
      node_log()->info("Received message from {} ({} bytes)", req->peer, req->request.data.size());
      // Runs before the payload is moved into an event and before any wait for room, so a refused
      // request takes no space in the channel. The filter sees a view of the data, valid only
      // during the call.
      if (inbound_filter && !inbound_filter(req->peer, req->request.data)) {
        node_log()->debug("Message from {} not accepted", req->peer);
        if (req->channel) (void)req->channel->send(MessageResponse{false});
        co_return;
      }
      NodeEvent ev = NodeEvent::MessageReceived{req->peer, std::move(req->request.data)};
      // "Accepted" only when the event is really queued for the application.
      const bool queued = co_await send_event(std::move(ev));
      // Sent after any wait for room, so the requester hears nothing until the event is queued. It
      // gets false when the application's receiver is gone.
      if (req->channel) (void)req->channel->send(MessageResponse{queued});
    } else if (auto* resp = std::get_if<MessagingEvent::ResponseReceived>(&msg->event.value)) {
      node_log()->debug("Message delivery response: accepted={}", resp->response.accepted);
    } else if (auto* failed = std::get_if<MessagingEvent::OutboundFailure>(&msg->event.value)) {
      node_log()->warn("Outbound message to {} failed: {}", failed->peer, failed->error);
    }
  }
}

// Empties the queue and awaits the whole delivery, so the node loop handles nothing else
// meanwhile. Two payloads with a maximum delay of 50 ms can hold it for up to 98 ms. An empty
// queue or one with only covers returns without waiting.
asio::awaitable<void> NetworkNode::Impl::flush_mixnet() {
  auto batch = mixnet.flush_batch();
  // Capturing this is enough because delivery is awaited below, so the callback is not used after
  // this function ends.
  auto send = [this](const zolv_p2p::PeerId& peer, MessageRequest request) {
    swarm->send_request(peer, std::move(request));
  };
  co_await deliver_batch(std::move(batch), send);
}

asio::awaitable<void> run_node_task(std::unique_ptr<NetworkNode> node) {
  // The node is already destroyed when this returns; only the result is left to report.
  auto result = co_await NetworkNode::run(std::move(node));
  auto log = logging::logger(logging::kDesktopNetwork);
  if (!result) log->error("[ZOLV] Network node error: {}", result.error().to_string());
  log->info("[ZOLV] Network node stopped.");
}

}  // namespace zolv_network

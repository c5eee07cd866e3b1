#pragma once
// DNS service discovery beside multicast DNS: register "_zolv._udp" with our peer id and port,
// browse for other instances, and for each new peer store a PeerInfo, tell the front-end and dial
// it. Every call into the DNS-SD client (register, browse, resolve, address look-ups) runs on one
// thread of its own; the task on the runtime only waits for what that thread hands over.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <zolv_network/node.hpp>
#include <zolv_p2p/multiaddr.hpp>
#include <zolv_platform/dnssd.hpp>

#include "zolv_desktop_lib/async_mutex.hpp"
#include "zolv_desktop_lib/app_handle.hpp"
#include "zolv_desktop_lib/logging.hpp"
#include "zolv_desktop_lib/responses.hpp"

namespace zolv_desktop_lib::discovery {

inline constexpr std::string_view kServiceType = "_zolv._udp";
inline constexpr std::string_view kInstancePrefix = "zolv-";
inline constexpr std::string_view kLogTarget = logging::kDesktopDiscovery;
// Records the browse thread may have handed over before the task takes them.
inline constexpr std::size_t kHandOverCapacity = 32;
// Peers handled once each; beyond this the oldest is forgotten (and would be handled again).
inline constexpr std::size_t kMaxSeenPeers = 1024;

// One browsed instance as the browse thread hands it to the task.
struct DiscoveredPeer {
  std::string instance_name;
  std::string host;
  std::optional<std::string> peer_id;
  uint16_t port = 0;
  // The IPv4 address to dial, found on the browse thread; absent when the host has none.
  std::optional<std::string> dial_address;
};

// "zolv-" and the first 16 characters of the peer id.
std::string instance_name_for(std::string_view local_peer_id);
// The TXT peer id, else the instance name without its "zolv-" prefix.
std::string peer_id_of(const DiscoveredPeer& peer);

// Sends NodeCommand::Dial, waiting for room in the node's command channel; a closed channel is
// ignored.
using DialFn = std::function<asio::awaitable<void>(zolv_p2p::Multiaddr)>;
// DialFn through the node's command channel.
DialFn dial_through(zolv_network::NodeCommandSender commands);
// The system resolver: the first IPv4 address of (host, port), as dotted text.
using ResolveFn = std::function<std::optional<std::string>(const std::string& host, uint16_t port)>;

struct Options {
  std::chrono::milliseconds window{60'000};       // one browse, then a fresh one
  std::chrono::milliseconds wait{5'000};          // longest wait for one instance
  std::chrono::milliseconds pause{2'000};         // between two browses
  std::chrono::milliseconds retry{10'000};        // after a browse that could not start
  std::chrono::milliseconds address_query{3'000}; // the daemon's A record look-up
  // Default: the Avahi client.
  std::shared_ptr<zolv_platform::dnssd::Client> client;
  // Default: getaddrinfo.
  ResolveFn resolve;
  // Host names that are this machine; default: the host name with ".local". The host our own
  // registration resolves to is added when the browse sees it.
  std::vector<std::string> own_hosts;
};

std::optional<std::string> system_resolve(const std::string& host, uint16_t port);

// Registers, browses and hands every new peer on until the task is cancelled or its runtime
// stops. Start it with co_spawn once the listening port is known (the network loop's first
// ListeningOn).
asio::awaitable<void> start_dnssd_discovery(std::string local_peer_id, uint16_t port, DialFn dial,
                                            AsyncField<std::vector<PeerInfo>> known_peers, AppHandle app,
                                            Options options = {});

}  // namespace zolv_desktop_lib::discovery

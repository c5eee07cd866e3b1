#pragma once
// One multicast DNS responder and querier per interface address, run as a task of its own on a
// strand: it queries on a doubling schedule, answers queries with our listen addresses and hands
// what it learns from responses to the behaviour. It shares with the behaviour only the
// listen-address set and the discovery channel.
#include <chrono>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <system_error>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>

#include <zolv_p2p/multiaddr.hpp>
#include <zolv_p2p/peer_id.hpp>

#include "zolv_mdns/channel.hpp"
#include "zolv_mdns/packets.hpp"

namespace zolv_mdns {

struct MdnsConfig {
  std::chrono::seconds record_ttl{360};
  std::chrono::seconds query_interval{300};
  bool ipv6_enabled = false;
};

inline constexpr uint16_t kMdnsPort = 5353;
inline constexpr std::size_t kRecvBufferSize = 4096;
// Packets waiting to go out and discoveries waiting for the behaviour, per instance; beyond these
// the oldest are dropped, so a flood of queries or answers cannot grow them.
inline constexpr std::size_t kMaxSendQueue = 64;
inline constexpr std::size_t kMaxDiscoveredQueue = 64;
// At most one burst of answers of each kind per interval: everybody on the link hears a multicast
// answer, so queries that arrive meanwhile are answered together by one burst at the interval's end.
inline constexpr std::chrono::milliseconds kResponseInterval{100};
inline constexpr std::chrono::milliseconds kInitialProbeInterval{500};

// The listen addresses of the swarm, written by the behaviour, read by every instance.
class ListenAddressSet {
 public:
  // True when the address was not in the set yet.
  bool add(const zolv_p2p::Multiaddr& a);
  bool remove(const zolv_p2p::Multiaddr& a);
  std::vector<zolv_p2p::Multiaddr> snapshot() const;

 private:
  mutable std::shared_mutex mutex_;
  std::vector<zolv_p2p::Multiaddr> addresses_;
};

struct ProbeState {
  enum class Phase { Probing, Finished };
  Phase phase = Phase::Probing;
  std::chrono::milliseconds interval = kInitialProbeInterval;
  friend bool operator==(const ProbeState&, const ProbeState&) = default;
};

class InterfaceState : public std::enable_shared_from_this<InterfaceState> {
 public:
  // Makes both sockets (on `ex`, which should be a strand of its own), the jitter and the timer.
  static std::expected<std::shared_ptr<InterfaceState>, std::error_code> create(
      asio::any_io_executor ex, asio::ip::address interface_address, const MdnsConfig& config,
      zolv_p2p::PeerId local_peer_id, std::shared_ptr<ListenAddressSet> listen_address_set,
      std::shared_ptr<DiscoveryChannel> discovery_sender);

  // Runs until the instance ends: the channel closed (value), a read failed (the error), or
  // abort() was called (value).
  asio::awaitable<std::error_code> run();
  // Stops the instance from any thread: its sockets close and its queues are dropped.
  void abort();

  const asio::ip::address& interface_address() const { return interface_address_; }
  asio::any_io_executor executor() const { return executor_; }

 private:
  InterfaceState(asio::any_io_executor ex, asio::ip::address addr, const MdnsConfig& config,
                 zolv_p2p::PeerId local, std::shared_ptr<ListenAddressSet> listen,
                 std::shared_ptr<DiscoveryChannel> sender);

  void reset_timer();
  void queue_packet(Packet p);
  void answer_query(uint16_t id, Instant now);
  void answer_enumeration(uint16_t id, Instant now);
  // The earliest of the next tick and the end of a deferred answer's interval.
  Instant next_wakeup() const;
  void handle_datagram(std::size_t n, const asio::ip::udp::endpoint& from);
  asio::awaitable<void> wait_for_work(bool room_wanted);

  asio::any_io_executor executor_;
  // Fields in the order the design gives them.
  asio::ip::address interface_address_;
  asio::ip::udp::socket recv_socket_;
  asio::ip::udp::socket send_socket_;
  std::shared_ptr<ListenAddressSet> listen_address_set_;
  std::shared_ptr<DiscoveryChannel> discovery_sender_;
  std::vector<uint8_t> recv_buffer_;
  std::deque<Packet> send_queue_;
  std::deque<Discovery> discovered_queue_;
  std::chrono::milliseconds query_interval_;
  asio::steady_timer timer_;
  Instant next_tick_;
  asio::ip::udp::endpoint multicast_destination_;
  std::chrono::seconds record_ttl_;
  ProbeState probe_state_;
  zolv_p2p::PeerId local_peer_id_;

  std::shared_ptr<Signal> room_;
  Instant last_query_response_{};
  Instant last_enumeration_response_{};
  std::optional<uint16_t> deferred_query_;
  std::optional<uint16_t> deferred_enumeration_;
  bool aborted_ = false;
};

}  // namespace zolv_mdns

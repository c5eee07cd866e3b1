#pragma once
// Multicast DNS discovery as a swarm behaviour: one InterfaceState task per usable interface
// address (started and stopped by the interface watcher's events), a bounded table of discovered
// (peer, address) pairs with their expiry, and a poll that hands the swarm one item at a time:
// Discovered before the address notices of the same pass, Expired when entries run out.
#include <chrono>
#include <cstddef>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <asio/steady_timer.hpp>

#include <zolv_p2p/if_watcher.hpp>
#include <zolv_p2p/multiaddr.hpp>
#include <zolv_p2p/peer_id.hpp>

#include "zolv_mdns/channel.hpp"
#include "zolv_mdns/interface_state.hpp"
#include "zolv_mdns/packets.hpp"

namespace zolv_mdns {

// What the interface watcher reports about one IP address of one interface.
struct InterfaceEvent {
  enum class Kind { Up, Down, Error };
  Kind kind = Kind::Up;
  asio::ip::address address;
  std::string error;  // for Error
};

using PeerAddress = std::pair<zolv_p2p::PeerId, zolv_p2p::Multiaddr>;

struct Discovered {
  std::vector<PeerAddress> peers;
};
struct Expired {
  std::vector<PeerAddress> peers;
};
using Event = std::variant<Discovered, Expired>;

// Tells the swarm that a peer is reachable at an address.
struct NewAddressNotice {
  zolv_p2p::PeerId peer;
  zolv_p2p::Multiaddr address;
};

using PollItem = std::variant<Event, NewAddressNotice>;

// The discovered table holds at most this many pairs; new pairs are dropped while it is full.
inline constexpr std::size_t kMaxDiscovered = 256;
// Pairs one source address may hold (a response's addresses all carry the IP it came from): room
// for several instances on one host, each with a few addresses, while one host alone can take at
// most a sixteenth of the table.
inline constexpr std::size_t kMaxDiscoveredPerSource = 16;
// A failed instance starts again after this back-off, doubled per failure up to the maximum; an
// instance that ran this long before it failed starts from the minimum again.
inline constexpr std::chrono::seconds kRestartBackoffMin{1};
inline constexpr std::chrono::seconds kRestartBackoffMax{60};
inline constexpr std::chrono::seconds kStableRun{60};
// Watcher events waiting for the next poll; the kernel reports a few per interface.
inline constexpr std::size_t kMaxPendingInterfaceEvents = 1024;

class Behaviour {
 public:
  // With the system's interface watcher feeding it; fails only when the watcher cannot be made.
  static std::expected<std::unique_ptr<Behaviour>, std::string> create(asio::any_io_executor ex, MdnsConfig config,
                                                                       zolv_p2p::PeerId local_peer_id);
  // Without a watcher: interface events come only through on_interface_event (tests).
  // Everything runs on `ex` (the swarm's executor); each instance runs on a strand of its own.
  Behaviour(asio::any_io_executor ex, MdnsConfig config, zolv_p2p::PeerId local_peer_id);
  // Ends every instance and closes the channel.
  ~Behaviour();
  // The same before destruction: instances, watcher and channel end; poll() gives nothing more
  // and wait() returns at once.
  void shutdown();
  Behaviour(const Behaviour&) = delete;
  Behaviour& operator=(const Behaviour&) = delete;

  // The interface watcher's events, handled at the next poll. Any thread.
  void on_interface_event(InterfaceEvent event);
  // Swarm events the listen-address set follows.
  void on_new_listen_addr(const zolv_p2p::Multiaddr& address);
  void on_expired_listen_addr(const zolv_p2p::Multiaddr& address);

  // The addresses to try when the swarm dials `peer`, in table order.
  std::vector<zolv_p2p::Multiaddr> addresses_of_peer(const std::optional<zolv_p2p::PeerId>& peer) const;

  // One item, or nullopt when nothing is ready.
  std::optional<PollItem> poll();
  // Completes when poll() may have something; cancelling it loses nothing.
  asio::awaitable<void> wait();

  const MdnsConfig& config() const { return config_; }
  const zolv_p2p::PeerId& local_peer_id() const { return local_peer_id_; }
  // The sending end instances use (tests feed discoveries through it).
  const std::shared_ptr<DiscoveryChannel>& discovery_sender() const { return discovery_; }
  // Addresses with an entry (running, ended or waiting to start again).
  std::vector<asio::ip::address> instance_addresses() const;
  // Whether the instance of `address` is running now.
  bool instance_running(const asio::ip::address& address) const;

 private:
  struct TaskEnd;
  struct Instance {
    std::shared_ptr<InterfaceState> state;  // null while waiting to start again
    std::shared_ptr<TaskEnd> end;
    Instant started{};
    std::chrono::seconds backoff{0};
    std::optional<Instant> restart_at;
  };
  struct Entry {
    zolv_p2p::PeerId peer;
    zolv_p2p::Multiaddr address;
    Instant expiry;
  };

  void handle_interface_event(const InterfaceEvent& e);
  bool start_instance(const asio::ip::address& address, Instance& instance);
  void schedule_restart(const asio::ip::address& address, Instance& instance, Instant now);
  void check_instances(Instant now);
  void arm_timer();

  asio::any_io_executor executor_;
  MdnsConfig config_;
  std::map<asio::ip::address, Instance> interface_tasks_;
  std::shared_ptr<Signal> notify_;
  std::shared_ptr<DiscoveryChannel> discovery_;
  std::vector<Entry> discovered_;
  asio::steady_timer expiry_timer_;
  bool timer_armed_ = false;
  std::shared_ptr<ListenAddressSet> listen_address_set_;
  zolv_p2p::PeerId local_peer_id_;
  std::deque<PollItem> pending_events_;
  struct Inbox {
    std::mutex mutex;
    std::deque<InterfaceEvent> events;
  };
  std::shared_ptr<Inbox> interface_events_ = std::make_shared<Inbox>();
  std::shared_ptr<zolv_p2p::InterfaceWatcher> interface_watcher_;
  bool shut_down_ = false;
};

}  // namespace zolv_mdns

#pragma once
// Kademlia DHT (libp2p kad-dht) over the host's streams: a routing table of 256 k-buckets keyed by
// SHA-256 of peer ids, iterative FIND_NODE / GET_VALUE / PUT_VALUE, and server mode answering
// inbound requests. The wire codec, routing table and record store are pure code (kad_*.hpp);
// this class is the thin coroutine driver on the host's strand. What happens is reported as
// `KadEvent`s, taken one at a time with `next_event` (or `try_next_event`), like host events.
// Call the members from the host's strand (or before the executor runs), as for `Host`.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "zolv_p2p/host.hpp"
#include "zolv_p2p/kad_record.hpp"
#include "zolv_p2p/multiaddr.hpp"
#include "zolv_p2p/peer_id.hpp"

namespace zolv_p2p {

using QueryId = uint64_t;

struct KadConfig {
  // The protocol the table is served and queried on; the node forms it from its protocol version.
  std::string protocol = "/zolv/1.0.0/kad/1.0.0";
  // Requests a query keeps in flight at once.
  std::size_t parallelism = 3;
  // One request (open, negotiate, write, read the answer) must finish within this.
  std::chrono::milliseconds request_timeout{10'000};
  // A whole query ends (with what it has) after this.
  std::chrono::milliseconds query_timeout{60'000};
  // Lifetime of a record a peer stores here (peers send no expiry on the wire).
  std::chrono::seconds inbound_record_ttl{36 * 3600};
  // Events waiting for `next_event`; beyond this the oldest routing updates are dropped first,
  // then producers wait for room.
  std::size_t event_capacity = 256;
  // Monotonic clock for record expiry; injectable for tests.
  KadClock clock = default_kad_clock();
};

// A record found by `get_record`: one event per record (from the local store or a peer).
struct KadGetRecordFound {
  QueryId query;
  std::vector<uint8_t> key;
  std::vector<uint8_t> value;
  std::optional<PeerId> from;  // nullopt: the local store
};
// A `get_record` query ended without finding any record.
struct KadGetRecordNotFound {
  QueryId query;
  std::vector<uint8_t> key;
  std::string error;  // "not found", "no known peers", "query timed out"
};
// A `put_record` query ended. Quorum one: ok once one remote peer stored the record.
struct KadPutRecordFinished {
  QueryId query;
  std::vector<uint8_t> key;
  std::optional<std::string> error;  // nullopt: ok
  std::size_t stored_at = 0;         // remote peers that acknowledged
};
// A `bootstrap` ended (it looked up the local peer id).
struct KadBootstrapFinished {
  QueryId query;
  std::optional<std::string> error;
  std::size_t peers = 0;  // routing table size afterwards
};
// A peer entered the routing table or its addresses changed.
struct KadRoutingUpdated {
  PeerId peer;
  std::vector<Multiaddr> addresses;
  bool is_new_peer;
};

using KadEvent =
    std::variant<KadGetRecordFound, KadGetRecordNotFound, KadPutRecordFinished, KadBootstrapFinished, KadRoutingUpdated>;

// What `add_address` did with an address.
enum class KadAddResult {
  Added,      // a new peer entered the table
  Updated,    // a known peer, address added or already known
  Refused,    // the peer's bucket is full, the address is unusable or it is the local peer
};

namespace detail {
class KadImpl;
}

class Kademlia {
 public:
  // Registers the protocol as a stream handler on `host` (server mode) and lists it in identify.
  static std::shared_ptr<Kademlia> create(std::shared_ptr<Host> host, KadConfig config = {});
  ~Kademlia();

  const KadConfig& config() const;

  // Remembers `address` for `peer` in the routing table (and in the host's address table).
  KadAddResult add_address(const PeerId& peer, const Multiaddr& address);
  // Drops a peer from the routing table.
  void remove_peer(const PeerId& peer);

  // Looks up the local peer id to fill the table; the outcome arrives as KadBootstrapFinished.
  // Refused at once when the table is empty ("no known peers").
  std::expected<QueryId, KadError> bootstrap();
  // Looks for a record: KadGetRecordFound for each record, KadGetRecordNotFound when none.
  QueryId get_record(std::vector<uint8_t> key);
  // Stores the record locally (refusal is the immediate error), then on the k closest peers
  // found; the outcome arrives as KadPutRecordFinished.
  std::expected<QueryId, KadError> put_record(KadRecord record);

  // The k closest peers to `key` the network knows, awaited directly (no event).
  asio::awaitable<std::vector<PeerId>> get_closest_peers(std::vector<uint8_t> key);

  // The next event; nullopt once shut down and no event is left.
  asio::awaitable<std::optional<KadEvent>> next_event();
  // An event if one waits, without suspending.
  std::optional<KadEvent> try_next_event();

  // Inspection (tests, diagnostics).
  std::vector<PeerId> routing_table_peers() const;
  std::vector<Multiaddr> addresses_of(const PeerId& peer) const;
  const KadRecordStore& store() const;

  // Stops queries and serving; pending `next_event` calls end.
  void shutdown();

 private:
  explicit Kademlia(std::shared_ptr<detail::KadImpl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<detail::KadImpl> impl_;
};

}  // namespace zolv_p2p

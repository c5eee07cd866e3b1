#pragma once
// Multicast DNS packets of libp2p discovery: the "_p2p._udp.local" query, the response that
// announces our addresses as "dnsaddr=" TXT values, the DNS-SD enumeration answer, and the reading
// of received datagrams into queries and discovered (peer, address, expiry) triples. Outgoing
// packets are written byte by byte (no name compression), so their bytes are fixed and testable.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/ip/udp.hpp>

#include <zolv_p2p/multiaddr.hpp>
#include <zolv_p2p/peer_id.hpp>

#include "zolv_mdns/dns_message.hpp"

namespace zolv_mdns {

using Instant = std::chrono::steady_clock::time_point;

inline constexpr std::string_view kServiceName = "_p2p._udp.local";
inline constexpr std::string_view kEnumerationName = "_services._dns-sd._udp.local";
inline constexpr std::string_view kTxtPrefix = "dnsaddr=";
// A character-string holds at most 255 bytes (RFC 1035 3.3).
inline constexpr std::size_t kMaxTxtValue = 255;
// 29 TXT records of the longest value keep a response under 9000 bytes, the mDNS packet limit.
inline constexpr std::size_t kMaxTxtRecordsPerPacket = 29;
inline constexpr std::size_t kMaxListenAddressesPerResponse = 65535;
inline constexpr std::size_t kTxtRecordRoom = 300;
// A peer's records are believed for at most an hour, whatever time-to-live it writes.
inline constexpr std::chrono::seconds kMaxPeerTtl{3600};

enum class MdnsResponseError { TxtRecordTooLong, NonAsciiMultiaddr };
std::string_view to_string(MdnsResponseError e);

struct MdnsPeer {
  zolv_p2p::PeerId peer_id;
  std::vector<zolv_p2p::Multiaddr> addresses;  // without the trailing /p2p component
  uint32_t ttl = 0;                            // seconds, from the PTR answer
};

struct Discovery {
  zolv_p2p::PeerId peer;
  zolv_p2p::Multiaddr address;
  Instant expiry;
};

class MdnsResponse {
 public:
  MdnsResponse(std::vector<MdnsPeer> peers, asio::ip::udp::endpoint from)
      : peers_(std::move(peers)), from_(std::move(from)) {}
  static MdnsResponse from_message(const DnsMessage& message, const asio::ip::udp::endpoint& from);

  const std::vector<MdnsPeer>& peers() const { return peers_; }
  const asio::ip::udp::endpoint& remote_address() const { return from_; }
  // /ip4/<sender ip>/udp/<sender port> (ip6 for an IPv6 sender).
  zolv_p2p::Multiaddr observed_address() const;
  // Every (peer, address, expiry) the response announces, the local peer left out; each address
  // is rewritten to the IP the packet came from.
  std::vector<Discovery> extract_discovered(Instant now, const zolv_p2p::PeerId& local_peer_id) const;

 private:
  std::vector<MdnsPeer> peers_;
  asio::ip::udp::endpoint from_;
};

struct MdnsQuery {
  uint16_t query_id;
  asio::ip::udp::endpoint from;
};
struct MdnsServiceDiscovery {
  uint16_t query_id;
  asio::ip::udp::endpoint from;
};

class MdnsPacket {
 public:
  using Kind = std::variant<MdnsQuery, MdnsResponse, MdnsServiceDiscovery>;
  explicit MdnsPacket(Kind k) : kind_(std::move(k)) {}

  // A parse error, nullopt for a packet for somebody else, or the packet.
  static std::expected<std::optional<MdnsPacket>, DnsError> new_from_bytes(std::span<const uint8_t> bytes,
                                                                             const asio::ip::udp::endpoint& from);
  const Kind& kind() const { return kind_; }

 private:
  Kind kind_;
};

using Packet = std::vector<uint8_t>;

// Whole seconds, rounded up, capped at 2^32 - 1.
uint32_t duration_to_secs(std::chrono::nanoseconds d);
void append_u16(Packet& out, uint16_t v);
void append_u32(Packet& out, uint32_t v);
// Dotted name as labels and a final zero byte; labels are 1 to 63 bytes.
void append_qname(Packet& out, std::string_view name);
// A fresh 32-to-63-character alphanumeric name from the current random source, in label form.
Packet generate_peer_name();

Packet build_query();
// A query with a given identifier (tests and the golden packets).
Packet build_query_with_id(uint16_t id);

std::expected<void, MdnsResponseError> append_txt_record(Packet& out, std::span<const uint8_t> peer_name,
                                                        uint32_t ttl_secs, std::string_view value);
Packet query_response_packet(uint16_t id, std::span<const uint8_t> peer_name, std::span<const Packet> records,
                             uint32_t ttl_secs);
std::vector<Packet> build_query_response(uint16_t id, const zolv_p2p::PeerId& peer_id,
                                         std::span<const zolv_p2p::Multiaddr> addresses,
                                         std::chrono::nanoseconds ttl);
// The same with a given peer name in label form.
std::vector<Packet> build_query_response_named(uint16_t id, std::span<const uint8_t> peer_name,
                                               const zolv_p2p::PeerId& peer_id,
                                               std::span<const zolv_p2p::Multiaddr> addresses,
                                               std::chrono::nanoseconds ttl);
Packet build_service_discovery_response(uint16_t id, std::chrono::nanoseconds ttl);

}  // namespace zolv_mdns

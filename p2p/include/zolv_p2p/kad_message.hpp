#pragma once
// The Kademlia RPC message (libp2p kad-dht `Message` protobuf), written and read by hand without
// I/O. On a stream every message travels behind an unsigned varint length. Everything a peer
// sends is bounded: the message size, the closer-peer lists and the addresses of each peer.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zolv_p2p/kad_record.hpp"
#include "zolv_p2p/multiaddr.hpp"
#include "zolv_p2p/peer_id.hpp"

namespace zolv_p2p {

// Largest message read or written (the length prefix not counted).
inline constexpr std::size_t kMaxKadMessage = 64 * 1024;
// Peers kept from one closer-peer or provider list (k; honest peers send at most k).
inline constexpr std::size_t kMaxKadMessagePeers = 20;
// Addresses kept per peer, in a message and in the routing table.
inline constexpr std::size_t kMaxKadPeerAddresses = 8;

enum class KadMessageType : uint8_t {
  PutValue = 0,
  GetValue = 1,
  AddProvider = 2,
  GetProviders = 3,
  FindNode = 4,
  Ping = 5,
};

enum class KadConnectionType : uint8_t {
  NotConnected = 0,
  Connected = 1,
  CanConnect = 2,
  CannotConnect = 3,
};

struct KadPeer {
  PeerId id;
  std::vector<Multiaddr> addrs;  // entries that do not parse are skipped
  KadConnectionType connection = KadConnectionType::NotConnected;
  friend bool operator==(const KadPeer&, const KadPeer&) = default;
};

struct KadWireRecord {
  std::vector<uint8_t> key;      // 1
  std::vector<uint8_t> value;    // 2
  std::string time_received;     // 5 (RFC 3339, set by the receiver; may be empty)
  friend bool operator==(const KadWireRecord&, const KadWireRecord&) = default;
};

struct KadMessage {
  KadMessageType type = KadMessageType::PutValue;  // 1: absent means PUT_VALUE (proto3 default)
  std::vector<uint8_t> key;                        // 2
  std::optional<KadWireRecord> record;             // 3
  std::vector<KadPeer> closer_peers;               // 8
  std::vector<KadPeer> provider_peers;             // 9
  // 10 (clusterLevelRaw) and unknown fields are ignored.
  friend bool operator==(const KadMessage&, const KadMessage&) = default;
};

std::vector<uint8_t> encode_kad_message(const KadMessage& message);
// Refuses a message over kMaxKadMessage, malformed protobuf, a field of the wrong wire type, an
// unknown message type, and a peer entry whose id is not a peer id. Peers beyond
// kMaxKadMessagePeers and addresses beyond kMaxKadPeerAddresses are dropped.
std::expected<KadMessage, KadError> decode_kad_message(std::span<const uint8_t> bytes);

// varint length, then the message.
std::vector<uint8_t> encode_kad_frame(const KadMessage& message);
// Reads one framed message from the start of `bytes`; nullopt when more bytes are needed. On
// success `consumed` tells how many bytes the frame took.
std::expected<std::optional<KadMessage>, KadError> decode_kad_frame(std::span<const uint8_t> bytes,
                                                                   std::size_t* consumed = nullptr);

}  // namespace zolv_p2p

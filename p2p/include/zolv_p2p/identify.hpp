#pragma once
// The identify message ("/ipfs/id/1.0.0"): what a peer tells about itself once connected.
// Written and read by hand (protobuf wire format), bounded, unknown fields skipped.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zolv_p2p/multiaddr.hpp"
#include "zolv_p2p/peer_id.hpp"

namespace zolv_p2p {

inline constexpr std::string_view kIdentifyProtocol = "/ipfs/id/1.0.0";
// Largest identify message read (the length prefix not counted).
inline constexpr std::size_t kMaxIdentifyMessage = 8192;

struct IdentifyError {
  std::string message;
};

struct IdentifyInfo {
  std::vector<uint8_t> public_key;          // 1: protobuf PublicKey; empty when absent
  std::vector<Multiaddr> listen_addrs;      // 2: entries that do not parse are skipped
  std::vector<std::string> protocols;       // 3
  std::optional<Multiaddr> observed_addr;   // 4: absent or unparsable gives nullopt
  std::optional<std::string> protocol_version;  // 5
  std::optional<std::string> agent_version;     // 6
  // 8 (signedPeerRecord) and unknown fields are ignored.
};

std::vector<uint8_t> encode_identify(const IdentifyInfo& info);
std::expected<IdentifyInfo, IdentifyError> decode_identify(std::span<const uint8_t> message);

// On the stream the message travels behind an unsigned varint length.
std::vector<uint8_t> encode_identify_frame(const IdentifyInfo& info);
// Reads one framed message from the start of `bytes`; nullopt when more bytes are needed.
// On success `consumed` tells how many bytes the frame took.
std::expected<std::optional<IdentifyInfo>, IdentifyError> decode_identify_frame(std::span<const uint8_t> bytes,
                                                                                std::size_t* consumed = nullptr);

// The announced key must be present, an Ed25519 key, and the one `peer` was derived from.
std::expected<PublicKey, IdentifyError> check_identify_key(const IdentifyInfo& info, const PeerId& peer);

}  // namespace zolv_p2p

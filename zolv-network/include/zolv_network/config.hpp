#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zolv_network {

// The node's settings; a default-constructed value holds the defaults.
struct NetworkConfig {
  std::vector<std::string> bootstrap_peers;  // multiaddress texts; only ones with /p2p/ are used
  std::string protocol_version = "/zolv/1.0.0";
  uint16_t listen_port = 0;
  std::size_t mixnet_batch_size = 5;  // 0 acts as 1
  uint64_t mixnet_max_delay_ms = 500;

  static NetworkConfig defaults() { return NetworkConfig{}; }
  // The Kademlia protocol name derived from `protocol_version`.
  std::string kademlia_protocol() const { return protocol_version + "/kad/1.0.0"; }
};

// Address of the default bootstrap peer (a documentation address: never dialled, since its
// entries carry no peer id).
inline constexpr std::string_view kDefaultBootstrapIp4 = "192.0.2.1";

// The configuration the application starts its node with.
NetworkConfig start_network_config();

}  // namespace zolv_network

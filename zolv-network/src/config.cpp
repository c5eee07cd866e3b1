/*
 * Builds the starting configuration: batches of two, delays below 50 ms, and listen port 0, which
 * lets the system pick a free port.
 */
#include "zolv_network/config.hpp"

#include <fmt/format.h>

namespace zolv_network {

NetworkConfig start_network_config() {
  NetworkConfig config;
  config.bootstrap_peers = {
      fmt::format("/ip4/{}/udp/4001/quic-v1", kDefaultBootstrapIp4),
      fmt::format("/ip4/{}/tcp/4001", kDefaultBootstrapIp4),
  };
  config.mixnet_batch_size = 2;
  config.mixnet_max_delay_ms = 50;
  config.listen_port = 0;
  return config;
}

}  // namespace zolv_network

// Process-wide settings of the node the application starts, and the DNS service discovery hook.
#include <atomic>
#include <mutex>

#include "zolv_desktop_lib/network.hpp"

namespace zolv_desktop_lib::network {
namespace {

// Atomic, so it can be switched while another thread builds a configuration.
std::atomic<bool> g_test_batching{false};

// Guards g_discovery_starter in both the setter and the getter.
std::mutex g_discovery_mutex;
DiscoveryStarter g_discovery_starter;

}  // namespace

void set_test_batching(bool on) { g_test_batching = on; }
bool test_batching() { return g_test_batching; }

zolv_network::NetworkConfig node_config() {
  auto config = zolv_network::start_network_config();
  if (test_batching()) {
    // Batches of one message and no added delay, so tests need not wait for a batch to fill.
    config.mixnet_batch_size = 1;
    config.mixnet_max_delay_ms = 0;
  }
  return config;
}

void set_discovery_starter(DiscoveryStarter starter) {
  std::lock_guard lk(g_discovery_mutex);
  g_discovery_starter = std::move(starter);
}

DiscoveryStarter discovery_starter() {
  std::lock_guard lk(g_discovery_mutex);
  // The copy is made under the lock, and the caller then runs it without holding it.
  return g_discovery_starter;
}

}  // namespace zolv_desktop_lib::network

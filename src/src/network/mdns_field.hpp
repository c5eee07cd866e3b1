#pragma once
// The node's multicast DNS field: the LAN discovery behaviour behind the swarm's interface.
#include <zolv_network/swarm.hpp>

namespace zolv_desktop_lib::network {

// Makes the behaviour with the default settings (TTL 360 s, queries every 300 s, IPv4 only).
zolv_network::MdnsFactory mdns_factory();

}  // namespace zolv_desktop_lib::network

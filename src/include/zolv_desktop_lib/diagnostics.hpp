#pragma once
// Why local discovery may fail: a VPN tunnel interface, or a network that refuses multicast.
// The interface walk reads ifconfig-style lines (built from the system's interface list) and
// the probe sends one datagram to the multicast DNS group; the answer points the user to
// Direct Connect.
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "zolv_desktop_lib/app_handle.hpp"
#include "zolv_desktop_lib/responses.hpp"

namespace zolv_desktop_lib::network {

// Tunnel interfaces of VPN software: utun on macOS; tun, wg (WireGuard), tap and ppp on Linux.
inline constexpr std::array<std::string_view, 5> kVpnInterfacePrefixes{"utun", "tun", "wg", "tap", "ppp"};

inline constexpr std::string_view kVpnGuidance =
    "VPN detected \u2014 LAN discovery is limited. Disconnect your VPN to discover peers on your local network, "
    "or use Direct Connect below to connect manually.";
inline constexpr std::string_view kLanGuidance =
    "LAN discovery is unavailable on this network. Use Direct Connect below to connect to a peer manually.";

inline constexpr std::string_view kProbeDatagram = "zolv-probe";

// The first interface of an ifconfig-style listing that is a VPN tunnel with an IPv4 address.
std::optional<std::string> find_vpn_interface(std::string_view listing);

// Whether one datagram to 224.0.0.251:5353 from an unbound UDP socket can be sent.
bool multicast_probe();

// The record for these findings.
NetworkDiagnostics diagnostics_from(std::optional<std::string> vpn_interface, bool multicast_works);

// Both checks on this machine. Never fails.
NetworkDiagnostics run_diagnostics();

// The answer of the command get_network_diagnostics.
CommandResult network_diagnostics_answer();

}  // namespace zolv_desktop_lib::network

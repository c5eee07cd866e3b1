#include "zolv_desktop_lib/diagnostics.hpp"

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <zolv_platform/ifconfig.hpp>

namespace zolv_desktop_lib::network {
namespace {

bool is_vpn_name(std::string_view name) {
  for (auto prefix : kVpnInterfacePrefixes)
    if (name.starts_with(prefix)) return true;
  return false;
}

}  // namespace

std::optional<std::string> find_vpn_interface(std::string_view listing) {
  std::string current;
  while (!listing.empty()) {
    const auto nl = listing.find('\n');
    std::string_view line = listing.substr(0, nl);
    listing = nl == std::string_view::npos ? std::string_view() : listing.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || (line.front() != '\t' && line.front() != ' ')) current = std::string(line.substr(0, line.find(':')));
    if (is_vpn_name(current) && line.find("inet ") != std::string_view::npos &&
        line.find("127.") == std::string_view::npos && line.find("fe80") == std::string_view::npos)
      return current;
  }
  return std::nullopt;
}

bool multicast_probe() {
  asio::io_context io;
  asio::ip::udp::socket s(io);
  asio::error_code ec;
  s.open(asio::ip::udp::v4(), ec);
  if (!ec) s.bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0), ec);
  if (ec) return false;
  const asio::ip::udp::endpoint group(asio::ip::make_address_v4("224.0.0.251"), 5353);
  s.send_to(asio::buffer(kProbeDatagram.data(), kProbeDatagram.size()), group, 0, ec);
  return !ec;
}

NetworkDiagnostics diagnostics_from(std::optional<std::string> vpn_interface, bool multicast_works) {
  NetworkDiagnostics d;
  d.vpn_detected = vpn_interface.has_value();
  d.multicast_works = multicast_works;
  d.suggest_direct_connect = !multicast_works;
  if (!multicast_works) d.guidance = std::string(d.vpn_detected ? kVpnGuidance : kLanGuidance);
  d.vpn_interface = std::move(vpn_interface);
  return d;
}

NetworkDiagnostics run_diagnostics() {
  auto vpn = find_vpn_interface(zolv_platform::interface_listing());
  return diagnostics_from(std::move(vpn), multicast_probe());
}

CommandResult network_diagnostics_answer() {
  ordered_json j = run_diagnostics();
  return j;
}

}  // namespace zolv_desktop_lib::network

/*
 * Builds a text listing of the network interfaces in the style of ifconfig. The system reports one
 * entry per address, so entries are first grouped by interface name and then printed as a header
 * with its address lines. If the system call fails, the listing is empty.
 */
#include "zolv_platform/ifconfig.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <map>
#include <vector>

#include <fmt/format.h>

namespace zolv_platform {
namespace {

// Joins the names of the set bits in table order: UP, LOOPBACK and RUNNING give
// "UP,LOOPBACK,RUNNING". Bits without a name here show only in the hex value of the header.
std::string flag_names(unsigned flags) {
  static constexpr std::pair<unsigned, const char*> kNames[] = {
      {IFF_UP, "UP"},           {IFF_BROADCAST, "BROADCAST"}, {IFF_LOOPBACK, "LOOPBACK"},
      {IFF_POINTOPOINT, "POINTOPOINT"}, {IFF_RUNNING, "RUNNING"}, {IFF_NOARP, "NOARP"},
      {IFF_MULTICAST, "MULTICAST"},
  };
  std::string out;
  for (const auto& [bit, name] : kNames) {
    if ((flags & bit) == 0) continue;
    if (!out.empty()) out += ',';
    out += name;
  }
  return out;
}

// Counts the set bits of the mask: ffff:ffff:ffff:ffff:: has 8 bytes of 8 bits, so 64. No mask
// gives 0.
unsigned prefix_length(const sockaddr_in6* mask) {
  unsigned n = 0;
  if (mask == nullptr) return 0;
  for (uint8_t b : mask->sin6_addr.s6_addr) n += static_cast<unsigned>(__builtin_popcount(b));
  return n;
}

}  // namespace

std::string interface_listing() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  // Interfaces in the order they first appear, each with its lines.
  std::vector<std::string> order;
  // The map sorts by name, so the separate order list is what keeps the system's sequence.
  std::map<std::string, std::pair<unsigned, std::vector<std::string>>> blocks;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_name == nullptr) continue;
    const std::string name = i->ifa_name;
    auto [it, fresh] = blocks.try_emplace(name, i->ifa_flags, std::vector<std::string>{});
    if (fresh) order.push_back(name);
    // The interface is already recorded, so one without an address still gets its header line.
    if (i->ifa_addr == nullptr) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (i->ifa_addr->sa_family == AF_INET) {
      const auto* a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      const auto* m = reinterpret_cast<const sockaddr_in*>(i->ifa_netmask);
      ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
      it->second.second.push_back(
          fmt::format("\tinet {} netmask 0x{:08x}", text, m ? ntohl(m->sin_addr.s_addr) : 0u));
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto* a = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
      it->second.second.push_back(fmt::format("\tinet6 {} prefixlen {}", text,
                                              prefix_length(reinterpret_cast<const sockaddr_in6*>(i->ifa_netmask))));
    }
  }
  ::freeifaddrs(list);
  std::string out;
  for (const auto& name : order) {
    const auto& [flags, lines] = blocks[name];
    out += fmt::format("{}: flags={:x}<{}>\n", name, flags, flag_names(flags));
    for (const auto& l : lines) out += l + "\n";
  }
  return out;
}

}  // namespace zolv_platform

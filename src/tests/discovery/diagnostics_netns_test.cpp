// Network diagnostics inside namespaces the test makes: tunnel interfaces named like VPN
// software, a link without a multicast route, and the same link once it has one.
#include <gtest/gtest.h>

#include <zolv_test/netns.hpp>
#include "zolv_desktop_lib/diagnostics.hpp"

namespace {

using namespace zolv_desktop_lib;
using zolv_test::Netns;

// Each row gets its own pair of joined namespaces, is given the tunnel and route it names, and has
// diagnostics run inside the first namespace.
TEST(DiagnosticsNetns, TunnelsAndMulticastRoutes) {
  if (auto why = zolv_test::netns_unavailable()) GTEST_SKIP() << *why;
  if (std::system("test -c /dev/net/tun") != 0) GTEST_SKIP() << "needs /dev/net/tun for tunnel interfaces";
  struct Case {
    std::string tunnel;  // empty: none
    bool multicast_route;
    std::optional<std::string> vpn;
    bool multicast_works;
    std::optional<std::string_view> guidance;
  };
  // With no multicast route the guidance depends on the tunnel: none gives the LAN text, utun0 the
  // VPN text. With a route there is no guidance, even though wg0 is still reported as a VPN.
  const std::vector<Case> cases{
      {"", false, std::nullopt, false, network::kLanGuidance},
      {"utun0", false, "utun0", false, network::kVpnGuidance},
      {"wg0", true, "wg0", true, std::nullopt},
      {"", true, std::nullopt, true, std::nullopt},
  };
  for (const auto& c : cases) {
    // Made anew per row, so a tunnel or route from one row can't affect the next.
    Netns ns, other;
    ASSERT_TRUE(zolv_test::link_pair(ns, other, "vzd", "vze", "10.77.0.1/24", "10.77.0.2/24"));
    if (!c.tunnel.empty()) {
      ASSERT_EQ(ns.sh("ip tuntap add dev " + c.tunnel + " mode tun && ip addr add 10.99.0.1/24 dev " + c.tunnel), 0);
    }
    if (c.multicast_route) {
      ASSERT_EQ(ns.sh("ip route add 224.0.0.0/4 dev vzd"), 0);
    }
    const auto d = ns.call([] { return network::run_diagnostics(); });
    const std::string what = c.tunnel + (c.multicast_route ? " with a multicast route" : " without a multicast route");
    EXPECT_EQ(d.vpn_detected, c.vpn.has_value()) << what;
    EXPECT_EQ(d.vpn_interface, c.vpn) << what;
    EXPECT_EQ(d.multicast_works, c.multicast_works) << what;
    EXPECT_EQ(d.suggest_direct_connect, !c.multicast_works) << what;
    EXPECT_EQ(d.guidance, c.guidance ? std::optional<std::string>(*c.guidance) : std::nullopt) << what;
  }
  // The command's answer is the record in its JSON form.
  Netns ns;
  const auto answer = ns.call([] { return network::network_diagnostics_answer(); });
  ASSERT_TRUE(answer);
  // Comparing the whole text also fixes the key order and the null for an absent interface.
  EXPECT_EQ(answer->dump(),
            R"({"vpn_detected":false,"vpn_interface":null,"multicast_works":false,"guidance":")" +
                std::string(network::kLanGuidance) + R"(","suggest_direct_connect":true})");
}

}  // namespace

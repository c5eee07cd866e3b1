// The VPN walk over ifconfig-style lines and the record built from the findings (the probe
// itself sends a datagram, so it runs only in a network namespace: tests/discovery).
#include <gtest/gtest.h>

#include "zolv_desktop_lib/diagnostics.hpp"

namespace {

using namespace zolv_desktop_lib::network;

TEST(Diagnostics, FindsTheFirstTunnelWithAnIpv4Address) {
  struct Case {
    std::string listing;
    std::optional<std::string> want;
  };
  // The header rows pin how a name is read: the text before the colon, so `utun10` comes back
  // whole, while `ut` is too short to match a tunnel name. The `\r\n` row indents with spaces
  // instead of a tab and must still give `utun0` without a stray carriage return.
  const std::vector<Case> cases{
      {"utun3: flags=8051<UP,POINTOPOINT,RUNNING,MULTICAST> mtu 1380\n\tinet 10.8.0.2 --> 10.8.0.1 netmask 0xffffff00\n",
       "utun3"},
      {"utun3: flags=8051<UP>\n\tinet6 fe80::1%utun3 prefixlen 64\n\tinet6 fd00::2 prefixlen 64\n", std::nullopt},
      {"utun2: flags=8051<UP>\n\tinet 127.0.0.2 netmask 0xff000000\n", std::nullopt},
      {"en0: flags=8863<UP>\n\tinet 192.168.1.4 netmask 0xffffff00\n", std::nullopt},
      {"ut: flags=1<UP>\n\tinet 10.0.0.1 netmask 0xff000000\n", std::nullopt},
      {"utun10: flags=1<UP>\n\tinet 10.0.0.1 netmask 0xff000000\n", "utun10"},
      {"utun0: flags=1<UP>\n\n\tinet 10.0.0.1 netmask 0xff000000\n", std::nullopt},  // empty line ends it
      {"utun0: flags=1<UP>\r\n  inet 10.0.0.1 netmask 0xff000000\r\n", "utun0"},
      {"utun4 inet 10.0.0.1\n", "utun4 inet 10.0.0.1"},  // no colon: the whole header line is the name
      {"en0: flags=1<UP>\n\tinet 192.168.1.4\nwg0: flags=1<UP>\n\tinet6 fd00::1\nutun1: flags=1<UP>\n\tinet 10.1.0.1\n",
       "utun1"},
      // The Linux tunnel names.
      {"tun0: flags=4305<UP,POINTOPOINT,RUNNING,NOARP,MULTICAST>\n\tinet 10.9.0.2 netmask 0xffffff00\n", "tun0"},
      {"wg0: flags=209<UP,POINTOPOINT,RUNNING,NOARP>\n\tinet 10.6.0.3 netmask 0xffffffff\n", "wg0"},
      {"tap1: flags=4163<UP,BROADCAST,RUNNING,MULTICAST>\n\tinet 10.5.0.1 netmask 0xffffff00\n", "tap1"},
      {"ppp0: flags=4305<UP,POINTOPOINT,RUNNING,NOARP,MULTICAST>\n\tinet 10.64.64.64 netmask 0xffffffff\n", "ppp0"},
      {"wlan0: flags=4163<UP>\n\tinet 192.168.1.5 netmask 0xffffff00\n", std::nullopt},
      {"tun0: flags=1<UP>\n\tinet6 fe80::1 prefixlen 64\n", std::nullopt},
      {"", std::nullopt},
  };
  // EXPECT keeps the loop going after a failed row, and the listing is printed to tell which one
  // it was.
  for (const auto& c : cases) EXPECT_EQ(find_vpn_interface(c.listing), c.want) << c.listing;
}

// Detection follows from the interface name alone. Guidance and the Direct Connect hint depend on
// multicast, so a working VPN setup gets neither.
TEST(Diagnostics, RecordFollowsTheFindings) {
  const auto vpn_ok = diagnostics_from("utun3", true);
  EXPECT_TRUE(vpn_ok.vpn_detected);
  EXPECT_EQ(vpn_ok.vpn_interface, "utun3");
  EXPECT_TRUE(vpn_ok.multicast_works);
  EXPECT_FALSE(vpn_ok.guidance);
  EXPECT_FALSE(vpn_ok.suggest_direct_connect);

  const auto nothing = diagnostics_from(std::nullopt, false);
  EXPECT_FALSE(nothing.vpn_detected);
  EXPECT_EQ(nothing.guidance,
            "LAN discovery is unavailable on this network. Use Direct Connect below to connect to a peer manually.");
  EXPECT_TRUE(nothing.suggest_direct_connect);

  // With multicast blocked, the interface only picks the wording: this text asks for the VPN to be
  // disconnected, the one above does not. The escaped bytes are a UTF-8 em dash.
  const auto vpn_blocked = diagnostics_from("wg0", false);
  EXPECT_EQ(vpn_blocked.guidance,
            "VPN detected \xE2\x80\x94 LAN discovery is limited. Disconnect your VPN to discover peers on your local "
            "network, or use Direct Connect below to connect manually.");
  EXPECT_TRUE(vpn_blocked.suggest_direct_connect);
}

}  // namespace

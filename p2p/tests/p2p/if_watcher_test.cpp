/*
 * Checks an interface watcher in two ways: against live address changes in a separate network
 * namespace, and by feeding hand-built netlink messages to its parser. The live test is one
 * ordered script in which each step waits for the event caused by the previous command, so later
 * checks depend on the state earlier ones left behind. The parser tests need neither sockets nor
 * an event loop, because they pass a byte buffer straight to parse_netlink_addresses.
 */
#include "zolv_p2p/if_watcher.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cstring>

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>

#include <zolv_test/netns.hpp>
#include <zolv_test/run.hpp>

namespace {

using namespace zolv_p2p;
using asio::awaitable;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

// The next event within `limit`, or nullopt.
awaitable<std::optional<InterfaceEvent>> next_within(InterfaceWatcher& w, std::chrono::milliseconds limit) {
  asio::steady_timer t(co_await asio::this_coro::executor, limit);
  // Whichever side finishes first cancels the other, so a timeout abandons the pending next().
  // Index 0 means the watcher answered, and that answer can itself be empty once the watcher is
  // closed, so nullopt does not prove that the time ran out.
  auto r = co_await (w.next() || t.async_wait(asio::use_awaitable));
  if (r.index() == 0) co_return std::get<0>(r);
  co_return std::nullopt;
}

// Events until `pred` holds for one of them (or the time is up); all of them, in order.
template <typename Pred>
awaitable<std::vector<InterfaceEvent>> events_until(InterfaceWatcher& w, Pred pred) {
  std::vector<InterfaceEvent> out;
  for (;;) {
    // The 5 seconds restart for each event. On a timeout the collected events come back without a
    // match, so callers must check the last element before relying on it.
    auto ev = co_await next_within(w, 5s);
    if (!ev) co_return out;
    out.push_back(*ev);
    if (pred(*ev)) co_return out;
  }
}

bool is(const InterfaceEvent& e, InterfaceEvent::Kind k, const char* addr) {
  return e.kind == k && e.address.address == asio::ip::make_address(addr);
}

TEST(InterfaceWatcher, ReportsPresentAddressesThenChanges) {
  ZOLV_ENTER_NETNS(ns);
  ASSERT_TRUE(ns->ip("link add zw0 type veth peer name zw1"));
  ASSERT_TRUE(ns->ip("link set zw0 up"));
  ASSERT_TRUE(ns->ip("addr add 10.66.0.1/24 dev zw0"));
  asio::io_context io;
  // The address is added before the watcher exists, so it can only be reported as already present,
  // not as a change.
  auto w = InterfaceWatcher::create(io.get_executor());
  ASSERT_TRUE(w.has_value()) << w.error();
  zolv_test::run(io, [&]() -> awaitable<void> {
    auto first = co_await events_until(**w, [](auto& e) { return is(e, InterfaceEvent::Kind::Up, "10.66.0.1"); });
    bool saw_lo = false;
    for (auto& e : first) {
      EXPECT_EQ(e.kind, InterfaceEvent::Kind::Up);
      if (e.address.address == asio::ip::make_address("127.0.0.1")) saw_lo = true;
    }
    EXPECT_TRUE(saw_lo);
    EXPECT_FALSE(first.empty());
    // A plain return, which the ASSERT macros use, is not allowed in a coroutine; this exit keeps
    // back() off an empty vector.
    if (first.empty()) co_return;
    EXPECT_EQ(first.back().address.prefix_length, 24);

    EXPECT_TRUE(ns->ip("addr add 10.67.0.2/24 dev zw0"));
    auto up = co_await events_until(**w, [](auto& e) { return is(e, InterfaceEvent::Kind::Up, "10.67.0.2"); });
    // (IPv6 link-local addresses may come up meanwhile, once their duplicate check is over.)
    for (auto& e : up) EXPECT_TRUE(e.kind == InterfaceEvent::Kind::Up) << e.address.address.to_string();
    EXPECT_TRUE(ns->ip("addr del 10.66.0.1/24 dev zw0"));
    auto down = co_await events_until(**w, [](auto& e) { return is(e, InterfaceEvent::Kind::Down, "10.66.0.1"); });
    EXPECT_FALSE(down.empty());
    if (down.empty()) co_return;
    EXPECT_TRUE(is(down.back(), InterfaceEvent::Kind::Down, "10.66.0.1"));
    bool has2 = false, has1 = false;
    for (auto& a : (*w)->addresses()) {
      has2 |= a.address == asio::ip::make_address("10.67.0.2");
      has1 |= a.address == asio::ip::make_address("10.66.0.1");
    }
    // This also confirms the earlier add, since a timeout while collecting `up` would pass
    // unnoticed there.
    EXPECT_TRUE(has2);
    EXPECT_FALSE(has1);
    // A cancelled wait takes nothing, and the next change still arrives.
    (void)co_await next_within(**w, 50ms);
    // Removing the link takes its remaining address with it, so a Down event is expected without
    // an explicit address deletion.
    EXPECT_TRUE(ns->ip("link del zw0"));
    auto gone = co_await events_until(**w, [](auto& e) { return is(e, InterfaceEvent::Kind::Down, "10.67.0.2"); });
    EXPECT_FALSE(gone.empty());
    if (gone.empty()) co_return;
    EXPECT_TRUE(is(gone.back(), InterfaceEvent::Kind::Down, "10.67.0.2"));
    (*w)->close();
    EXPECT_FALSE((co_await (*w)->next()).has_value());
  }, 30s);
}

// Builds one IPv4 address message of 40 bytes: 24 for the two headers, then two 8-byte attributes
// at offsets 24 and 32. The vector starts zeroed, so fields not set here are zero.
std::vector<uint8_t> addr_message(uint16_t type, uint32_t index, const uint8_t (&ip)[4], uint32_t flags = 0) {
  std::vector<uint8_t> out(NLMSG_SPACE(sizeof(ifaddrmsg)) + RTA_SPACE(4) + RTA_SPACE(4));
  auto* h = reinterpret_cast<nlmsghdr*>(out.data());
  h->nlmsg_len = static_cast<uint32_t>(out.size());
  h->nlmsg_type = type;
  auto* m = reinterpret_cast<ifaddrmsg*>(NLMSG_DATA(h));
  m->ifa_family = AF_INET;
  m->ifa_prefixlen = 16;
  m->ifa_index = index;
  auto* a = reinterpret_cast<rtattr*>(out.data() + NLMSG_SPACE(sizeof(ifaddrmsg)));
  a->rta_type = IFA_LOCAL;
  a->rta_len = RTA_LENGTH(4);
  std::memcpy(RTA_DATA(a), ip, 4);
  auto* f = reinterpret_cast<rtattr*>(reinterpret_cast<uint8_t*>(a) + RTA_SPACE(4));
  // The flags travel only in this 32-bit attribute while ifa_flags in the header stays zero, so a
  // parser reading just the header would miss the tentative flag.
  f->rta_type = IFA_FLAGS;
  f->rta_len = RTA_LENGTH(4);
  std::memcpy(RTA_DATA(f), &flags, 4);
  return out;
}

TEST(NetlinkParse, ReadsAddressesAndSurvivesBrokenLengths) {
  const uint8_t ip[4] = {192, 168, 7, 9};
  auto up = addr_message(RTM_NEWADDR, 3, ip);
  auto parsed = parse_netlink_addresses(up.data(), up.size());
  ASSERT_EQ(parsed.events.size(), 1u);
  EXPECT_EQ(parsed.events[0].kind, InterfaceEvent::Kind::Up);
  EXPECT_EQ(parsed.events[0].address.address, asio::ip::make_address("192.168.7.9"));
  EXPECT_EQ(parsed.events[0].address.interface_index, 3u);
  EXPECT_EQ(parsed.events[0].address.prefix_length, 16);

  auto down = addr_message(RTM_DELADDR, 3, ip);
  // at(0) throws if no event was parsed, which fails the test instead of reading out of bounds.
  EXPECT_EQ(parse_netlink_addresses(down.data(), down.size()).events.at(0).kind, InterfaceEvent::Kind::Down);
  // Still checking for duplicates: not up yet.
  auto tentative = addr_message(RTM_NEWADDR, 3, ip, IFA_F_TENTATIVE);
  EXPECT_EQ(parse_netlink_addresses(tentative.data(), tentative.size()).events.at(0).kind,
            InterfaceEvent::Kind::Down);

  // Every truncation of two messages, and lengths that point past the buffer, read safely.
  auto two = up;
  two.insert(two.end(), down.begin(), down.end());
  // The two messages make 80 bytes, so n runs from 0 to 80, including the clean cut at 40. Results
  // are ignored; only a crash or a sanitizer report can fail here.
  for (std::size_t n = 0; n <= two.size(); ++n) (void)parse_netlink_addresses(two.data(), n);
  auto bad = up;
  reinterpret_cast<nlmsghdr*>(bad.data())->nlmsg_len = 4096;
  EXPECT_TRUE(parse_netlink_addresses(bad.data(), bad.size()).events.empty());
  auto bad_attr = up;
  // Only 16 bytes remain from this attribute on, yet it claims 200. The message header is still
  // valid, so the test requires the event to be dropped for want of a readable address.
  reinterpret_cast<rtattr*>(bad_attr.data() + NLMSG_SPACE(sizeof(ifaddrmsg)))->rta_len = 200;
  EXPECT_TRUE(parse_netlink_addresses(bad_attr.data(), bad_attr.size()).events.empty());
}

}  // namespace

// Two instances in two network namespaces joined by a veth pair find each other by multicast DNS
// alone and exchange texts: no address is typed.
#include "instance.hpp"

namespace zolv_desktop_lib {
namespace {

using test::Instance;
using test::json;
using test::VethPair;
using namespace std::chrono_literals;

TEST(Discovery, MulticastDnsThenExchange) {
  if (::geteuid() != 0) GTEST_SKIP() << "skipped: needs root for network namespaces of its own";
  VethPair net;
  ASSERT_TRUE(net.ok()) << "failed: " << net.failed();
  char tmpl[] = "/tmp/zolv-mdns-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::filesystem::path root = tmpl;
  {
    Instance a(root / "a", {"--memory-keychain", "--test-batching"}, {}, net.a());
    Instance b(root / "b", {"--memory-keychain", "--test-batching"}, {}, net.b());
    a.ok("start_network");
    b.ok("start_network");
    ASSERT_TRUE(a.wait_events("session-established", 1, 60s)) << a.stderr_text();
    ASSERT_TRUE(b.wait_events("session-established", 1, 60s)) << b.stderr_text();
    // Each side finds the other, whichever dialled first.
    EXPECT_TRUE(a.wait_events("peer-discovered", 1, 30s)) << a.stderr_text();
    EXPECT_TRUE(b.wait_events("peer-discovered", 1, 30s)) << b.stderr_text();
    const std::string ca = a.events("session-established")[0]["conversation_id"];
    const std::string cb = b.events("session-established")[0]["conversation_id"];
    a.ok("send_message", {{"conversationId", ca}, {"plaintext", "found you"}});
    ASSERT_TRUE(b.wait_events("message-received", 1));
    EXPECT_EQ(b.events("message-received")[0]["text"], "found you");
    b.ok("send_message", {{"conversationId", cb}, {"plaintext", "and you"}});
    ASSERT_TRUE(a.wait_events("message-received", 1));
    EXPECT_EQ(a.events("session-established").size(), 1u);
    EXPECT_EQ(b.events("session-established").size(), 1u);
  }
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
}

}  // namespace
}  // namespace zolv_desktop_lib

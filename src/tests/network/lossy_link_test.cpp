// Texts over a link that loses 10 % of its datagrams and reorders some, with the shipped batching
// settings: every text arrives exactly once, is stored, and none fails to decrypt. The count
// comes from ZOLV_LOSS_TEXTS (the soak script beside the benchmarks runs 10,000).
#include <set>

#include "instance.hpp"
#include "zolv_desktop_lib/keystore.hpp"
#include "zolv_desktop_lib/persistence.hpp"

namespace zolv_desktop_lib {
namespace {

using test::Instance;
using test::InstancesTest;
using test::json;
using test::KeyringSession;
using test::LossyRelay;
using namespace std::chrono_literals;

std::size_t texts_from_env(std::size_t fallback) {
  const char* v = std::getenv("ZOLV_LOSS_TEXTS");
  return v ? static_cast<std::size_t>(std::stoul(v)) : fallback;
}

// Sends `n` texts without waiting between them; gives their identifiers.
std::vector<std::string> burst(Instance& from, const std::string& conversation, const std::string& prefix,
                               std::size_t n) {
  std::vector<int> calls;
  for (std::size_t i = 0; i < n; ++i) {
    calls.push_back(from.send("send_message", {{"conversationId", conversation}, {"plaintext", prefix + std::to_string(i)}}));
  }
  std::vector<std::string> ids;
  for (int c : calls) {
    const json a = from.answer(c, 300s);
    EXPECT_TRUE(a.contains("ok")) << a;
    if (a.contains("ok")) ids.push_back(a["ok"]["id"]);
  }
  return ids;
}

// Identifiers of the received messages of a conversation, each with its text, in a multiset so a
// duplicate shows.
std::multiset<std::string> received_ids(Instance& at, const std::string& conversation) {
  std::multiset<std::string> out;
  for (const auto& m : at.ok("get_messages", {{"conversationId", conversation}})) {
    if (!m["is_mine"].get<bool>()) out.insert(m["id"].get<std::string>());
  }
  return out;
}

class LossyLink : public InstancesTest {};

TEST_F(LossyLink, EveryTextArrivesOnceAndIsStored) {
  const std::size_t n = texts_from_env(1000);
  const std::size_t each_way = 200;
  KeyringSession keyring(root_ / "keyring");
  std::map<std::string, std::string> env = keyring.env();
  env["ZOLV_LOG"] = "info";
  Instance a(root_ / "a", {}, env);  // shipped batching settings
  a.ok("init_persistence");
  Instance b(root_ / "b", {}, env);
  b.ok("init_persistence");
  const std::string a_addr = a.start_and_address();
  b.start_and_address();

  LossyRelay relay(test::udp_port(a_addr), 0.10, 0.05, 20240611);
  const std::string via_relay =
      "/ip4/127.0.0.1/udp/" + std::to_string(relay.port()) + "/quic-v1/p2p/" + a.peer_id();
  ASSERT_TRUE(b.call("connect_to_peer", {{"addr", via_relay}}).contains("ok"));
  ASSERT_TRUE(a.wait_events("session-established", 1, 120s)) << a.stderr_text();
  ASSERT_TRUE(b.wait_events("session-established", 1, 120s)) << b.stderr_text();
  const std::string ca = a.events("session-established")[0]["conversation_id"];
  const std::string cb = b.events("session-established")[0]["conversation_id"];

  // A to B.
  const auto sent = burst(a, ca, "a-to-b ", n);
  ASSERT_EQ(sent.size(), n);
  ASSERT_TRUE(b.wait_events("message-received", n, std::chrono::seconds(120 + n / 10))) << b.stderr_text();

  // Both ways at once.
  std::vector<std::string> sent_a, sent_b;
  std::thread other([&] { sent_b = burst(b, cb, "b-to-a ", each_way); });
  sent_a = burst(a, ca, "a-to-b again ", each_way);
  other.join();
  ASSERT_TRUE(b.wait_events("message-received", n + each_way, 180s)) << b.stderr_text();
  ASSERT_TRUE(a.wait_events("message-received", each_way, 180s)) << a.stderr_text();

  std::multiset<std::string> expected_b(sent.begin(), sent.end());
  expected_b.insert(sent_a.begin(), sent_a.end());
  const auto got_b = received_ids(b, cb);
  EXPECT_EQ(got_b.size(), n + each_way);
  EXPECT_TRUE(got_b == expected_b) << "B received other identifiers than A sent, or some twice";
  EXPECT_TRUE(received_ids(a, ca) == std::multiset<std::string>(sent_b.begin(), sent_b.end()));
  EXPECT_GT(relay.dropped(), 0u);

  EXPECT_EQ(a.finish(), 0);
  EXPECT_EQ(b.finish(), 0);
  const std::string logs = a.stderr_text() + b.stderr_text();
  EXPECT_EQ(test::count_of(logs, "Decrypt failed"), 0);
  EXPECT_EQ(b.events("message-received").size(), n + each_way);  // nothing arrived twice

  // Stored in B's database: read it with B's key from the shared keyring.
  ::setenv("XDG_DATA_HOME", (root_ / "b").c_str(), 1);
  keystore::testing::reset_master_key_cache();
  auto db = Persistence::open();
  ASSERT_TRUE(db) << db.error();
  auto stored = db->load_messages(cb);
  ASSERT_TRUE(stored);
  std::multiset<std::string> stored_ids;
  for (const auto& m : *stored) {
    if (!m.is_mine) stored_ids.insert(m.id);
  }
  EXPECT_TRUE(stored_ids == expected_b);
}

}  // namespace
}  // namespace zolv_desktop_lib

// Conversations across restarts with the real keychain: both sides, then one side, come back
// under new network ids and go on in the same conversation with the same single contact.
#include "instance.hpp"
#include "zolv_desktop_lib/keystore.hpp"
#include "zolv_desktop_lib/persistence.hpp"

namespace zolv_desktop_lib {
namespace {

using test::Instance;
using test::InstancesTest;
using test::json;
using test::KeyringSession;
using namespace std::chrono_literals;

class Restarts : public InstancesTest {
 protected:
  std::unique_ptr<Instance> start(const std::string& name) { return stored(name); }

  // B dials A; waits until A has `na` and B has `nb` sessions; gives (A's, B's) conversation ids.
  static std::pair<std::string, std::string> meet(Instance& a, const std::string& a_addr, Instance& b, std::size_t na,
                                                  std::size_t nb) {
    EXPECT_TRUE(b.call("connect_to_peer", {{"addr", a_addr}}).contains("ok"));
    EXPECT_TRUE(a.wait_events("session-established", na)) << a.stderr_text();
    EXPECT_TRUE(b.wait_events("session-established", nb)) << b.stderr_text();
    const auto ea = a.events("session-established"), eb = b.events("session-established");
    if (ea.size() < na || eb.size() < nb) return {};
    return {ea.back()["conversation_id"].get<std::string>(), eb.back()["conversation_id"].get<std::string>()};
  }

  // `from` sends `text` in `conversation`; `to` receives it in `expected`.
  static void exchange(Instance& from, const std::string& conversation, Instance& to, const std::string& expected,
                       const std::string& text) {
    const std::size_t before = to.events("message-received").size();
    const json sent = from.ok("send_message", {{"conversationId", conversation}, {"plaintext", text}});
    ASSERT_TRUE(sent.contains("id")) << sent;
    ASSERT_TRUE(to.wait_events("message-received", before + 1)) << to.stderr_text();
    const json got = to.events("message-received").back();
    EXPECT_EQ(got["conversation_id"], expected);
    EXPECT_EQ(got["text"], text);
  }

  static std::vector<std::string> texts(Instance& i, const std::string& conversation) {
    std::vector<std::string> out;
    for (const auto& m : i.ok("get_messages", {{"conversationId", conversation}})) out.push_back(m["text"]);
    return out;
  }

};

TEST_F(Restarts, BothSidesThenOneSide) {
  auto a = start("a");
  auto b = start("b");
  std::string a_addr = a->start_and_address();
  b->start_and_address();
  const auto [ca, cb] = meet(*a, a_addr, *b, 1, 1);
  ASSERT_FALSE(ca.empty());
  exchange(*a, ca, *b, cb, "one");
  exchange(*b, cb, *a, ca, "two");

  // Both stop and start again: new network ids, the same conversation.
  EXPECT_EQ(a->finish(), 0);
  EXPECT_EQ(b->finish(), 0);
  a = start("a");
  b = start("b");
  EXPECT_EQ(a->ok("get_contacts").size(), 1u);
  EXPECT_EQ(texts(*a, ca), (std::vector<std::string>{"one", "two"}));
  a_addr = a->start_and_address();
  b->start_and_address();
  // Each names the key of a contact of the other: linked once the first text proves it.
  EXPECT_TRUE(b->call("connect_to_peer", {{"addr", a_addr}}).contains("ok"));
  for (Instance* i : {a.get(), b.get()}) {
    EXPECT_TRUE(i->wait_log("names the key of conversation")) << i->stderr_text();
    EXPECT_TRUE(i->events("session-established").empty());
  }
  exchange(*a, ca, *b, cb, "three");
  exchange(*b, cb, *a, ca, "four");
  ASSERT_TRUE(a->wait_events("session-established", 1)) << a->stderr_text();
  ASSERT_TRUE(b->wait_events("session-established", 1)) << b->stderr_text();
  EXPECT_EQ(a->events("session-established")[0]["conversation_id"], ca);
  EXPECT_EQ(b->events("session-established")[0]["conversation_id"], cb);

  // B alone stops and starts again; A sees the old connection close first.
  const std::string old_b = b->peer_id();
  EXPECT_EQ(b->finish(), 0);
  ASSERT_TRUE(a->wait_until([&] {
    for (const auto& e : a->events("peer-discovered")) {
      if (e["peer_id"] == old_b && e["addresses"].empty()) return true;
    }
    return false;
  })) << a->stderr_text();
  b = start("b");
  b->start_and_address();
  // B knows A's network id: agreed again at once. A waits for B's proof, its first text.
  const auto [ca3, cb3] = meet(*a, a_addr, *b, 1, 1);
  EXPECT_EQ(cb3, cb);
  EXPECT_TRUE(a->wait_log("names the key of conversation " + ca.substr(0, 8)));
  exchange(*b, cb, *a, ca, "five");
  ASSERT_TRUE(a->wait_events("session-established", 2)) << a->stderr_text();
  EXPECT_EQ(a->events("session-established")[1]["conversation_id"], ca);
  exchange(*a, ca, *b, cb, "six");

  for (Instance* i : {a.get(), b.get()}) {
    const json contacts = i->ok("get_contacts");
    ASSERT_EQ(contacts.size(), 1u);
  }
  const std::vector<std::string> all = {"one", "two", "three", "four", "five", "six"};
  EXPECT_EQ(texts(*a, ca), all);
  EXPECT_EQ(texts(*b, cb), all);
  const std::string logs = a->stderr_text() + b->stderr_text();
  EXPECT_EQ(test::count_of(logs, "Decrypt failed"), 0);
}

// While the decoy vault is shown, a peer's text reaches neither the page nor the decoy; it is
// stored, and the real conversation holds it at the next start.
TEST_F(Restarts, TextsDuringTheDecoyAreStoredOutOfSight) {
  auto a = start("a");
  auto b = start("b");
  const std::string a_addr = a->start_and_address();
  b->start_and_address();
  const auto [ca, cb] = meet(*a, a_addr, *b, 1, 1);
  ASSERT_FALSE(ca.empty());
  exchange(*a, ca, *b, cb, "before");

  b->ok("activate_decoy_vault");
  const json sent = a->ok("send_message", {{"conversationId", ca}, {"plaintext", "behind the decoy"}});
  const std::string id = sent["id"];
  // B's delivery ack, sent once the text is stored, marks A's copy.
  bool delivered = false;
  for (auto deadline = std::chrono::steady_clock::now() + 60s; !delivered && std::chrono::steady_clock::now() < deadline;) {
    for (const auto& m : a->ok("get_messages", {{"conversationId", ca}}))
      if (m["id"] == id && m["status"].get<std::string>().starts_with("delivered")) delivered = true;
    if (!delivered) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(delivered) << b->stderr_text();
  EXPECT_EQ(b->events("message-received").size(), 1u);
  for (const auto& c : b->ok("get_conversations")) EXPECT_NE(c["id"], cb) << c;
  EXPECT_EQ(b->finish(), 0);

  auto again = start("b");
  EXPECT_EQ(texts(*again, cb), (std::vector<std::string>{"before", "behind the decoy"}));
}

}  // namespace
}  // namespace zolv_desktop_lib

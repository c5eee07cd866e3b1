// Two zolv-headless processes in a network namespace of the test's own: they meet, agree on one
// session, exchange texts with receipts, and keep their conversation across restarts.
#include <algorithm>

#include <zolv_crypto/hex.hpp>

#include "instance.hpp"
#include "zolv_desktop_lib/keystore.hpp"
#include "zolv_desktop_lib/persistence.hpp"
#include "zolv_desktop_lib/session.hpp"
#include "zolv_desktop_lib/state.hpp"

namespace zolv_desktop_lib {
namespace {

using test::Instance;
using test::InstancesTest;
using test::json;
using test::KeyringSession;
using namespace std::chrono_literals;

// Each instance keeps its data in a folder below root_, so a test can open an instance's key
// store, or start the instance again on the same data, by naming that folder.
class TwoInstances : public InstancesTest {
 protected:
  // The session identity key an instance keeps in its key store (the test shares its keyring).
  std::string session_key_hex(const std::filesystem::path& data_home) {
    const char* old = std::getenv("XDG_DATA_HOME");
    // Copied into a string because the setenv below may invalidate the pointer getenv returned.
    const std::string saved = old ? old : "";
    ::setenv("XDG_DATA_HOME", data_home.c_str(), 1);
    // The lookup follows XDG_DATA_HOME, so it has to stand between the two setenv calls: the first
    // points it at the instance's folder, the second puts the test's own value back.
    auto stored = keystore::retrieve_key(kSessionIdentityEntry);
    ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
    // Failures come back as words that can't equal a hex key, so the caller's comparison fails and
    // prints the reason.
    if (!stored) return "unreadable: " + stored.error();
    auto id = LocalIdentity::from_stored_bytes(stored->span());
    return id ? zolv_crypto::hex_encode(id->identity_public()) : "malformed";
  }

  // A connects to B's address; both wait for their `n`th "session-established".
  static std::pair<std::string, std::string> meet(Instance& a, Instance& b, const std::string& b_address,
                                                  std::size_t na = 1, std::size_t nb = 1) {
    // An "ok" here doesn't prove a connection, as a dial to a wrong peer id gets one too. The
    // events on both sides are the proof.
    EXPECT_TRUE(a.call("connect_to_peer", {{"addr", b_address}}).contains("ok"));
    EXPECT_TRUE(a.wait_events("session-established", na)) << a.stderr_text();
    EXPECT_TRUE(b.wait_events("session-established", nb)) << b.stderr_text();
    const auto ea = a.events("session-established"), eb = b.events("session-established");
    // The waits above are only EXPECTs, so the lists may still be empty and back() would be
    // undefined. Callers get two empty ids and stop at their own ASSERT.
    if (ea.empty() || eb.empty()) return {};
    return {ea.back()["conversation_id"].get<std::string>(), eb.back()["conversation_id"].get<std::string>()};
  }

  static json messages(Instance& i, const std::string& conversation) {
    return i.ok("get_messages", {{"conversationId", conversation}});
  }
  // A message not found gives a plain word instead of an error, so the function can be polled: the
  // condition just stays false until the next try.
  static std::string status_of(Instance& i, const std::string& conversation, const std::string& id) {
    for (const auto& m : messages(i, conversation)) {
      if (m["id"] == id) return m["status"].get<std::string>();
    }
    return "(missing)";
  }

};

TEST_F(TwoInstances, LoopbackHandshakeTextsAndReceipts) {
  KeyringSession keyring(root_ / "keyring");
  Instance a(root_ / "a", {"--test-batching"}, keyring.env());
  a.ok("init_persistence");  // the master key exists before the second process starts
  Instance b(root_ / "b", {"--test-batching"}, keyring.env());
  b.ok("init_persistence");
  const std::string a_addr = a.start_and_address();
  b.start_and_address();
  // The dialling side is the first argument, and the ids come back in argument order. Here B
  // dials, so its conversation id comes first.
  auto [cb, ca] = meet(b, a, a_addr);
  ASSERT_FALSE(ca.empty());

  // One contact each, named by the other's session identity key.
  const auto contacts_a = a.ok("get_contacts"), contacts_b = b.ok("get_contacts");
  ASSERT_EQ(contacts_a.size(), 1u);
  ASSERT_EQ(contacts_b.size(), 1u);
  // The keys are compared crosswise: A's contact must carry the key read from B's folder, and the
  // other way round.
  EXPECT_EQ(contacts_a[0]["public_key_hex"], session_key_hex(root_ / "b"));
  EXPECT_EQ(contacts_b[0]["public_key_hex"], session_key_hex(root_ / "a"));
  EXPECT_EQ(contacts_a[0]["conversation_id"], ca);

  // Texts both ways.
  const json sent = a.ok("send_message", {{"conversationId", ca}, {"plaintext", "hello from a"}});
  EXPECT_EQ(sent["status"], "sent");
  ASSERT_TRUE(b.wait_events("message-received", 1));
  // The whole event is compared as text, so an additional field would fail as well as a wrong
  // value. The conversation id is B's own, while the sender is A's network id.
  EXPECT_EQ(b.events("message-received")[0].dump(),
            json({{"conversation_id", cb}, {"from", a.peer_id()}, {"text", "hello from a"}}).dump());
  b.ok("send_message", {{"conversationId", cb}, {"plaintext", "hello from b"}});
  ASSERT_TRUE(a.wait_events("message-received", 1));
  EXPECT_EQ(a.events("message-received")[0]["text"], "hello from b");

  // "sent" turns "delivered:{t}" once B's acknowledgement names the message.
  const std::string id = sent["id"].get<std::string>();
  // The acknowledgement arrives some time after send_message has answered, so the status is
  // polled.
  ASSERT_TRUE(a.wait_until([&] { return status_of(a, ca, id).starts_with("delivered:"); }));
  const auto at_b = messages(b, cb);
  // One text received and one sent; A's came first, so it is entry 0.
  ASSERT_EQ(at_b.size(), 2u);
  EXPECT_EQ(at_b[0]["id"], id);  // stored under the sender's identifier
  EXPECT_EQ(at_b[0]["status"], "delivered");

  EXPECT_EQ(a.events("session-established").size(), 1u);
  EXPECT_EQ(b.events("session-established").size(), 1u);
  // Counted over both logs together: whichever side starts the handshake, the other must not start
  // a second one.
  EXPECT_EQ(test::count_of(a.stderr_text() + b.stderr_text(), "[ZOLV] Handshake init sent to"), 1);
  EXPECT_EQ(a.finish(), 0);
  EXPECT_EQ(b.finish(), 0);
}

TEST_F(TwoInstances, WrongPeerIdInTheAddressConnectsNothing) {
  Instance a(root_ / "a", {"--memory-keychain", "--test-batching"});
  Instance b(root_ / "b", {"--memory-keychain", "--test-batching"});
  const std::string a_addr = a.start_and_address();
  b.start_and_address();
  // Only the part after "/p2p/" is exchanged. Host and port still lead to A, so the peer id alone
  // decides the outcome.
  const std::string base = a_addr.substr(0, a_addr.find("/p2p/"));
  const std::string wrong = base + "/p2p/12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA";
  EXPECT_TRUE(b.call("connect_to_peer", {{"addr", wrong}}).contains("ok"));
  // That nothing happens can only be seen by letting time pass, hence the short limit of its own.
  EXPECT_FALSE(b.wait_events("session-established", 1, 3s));
  EXPECT_TRUE(a.events("session-established").empty());
  EXPECT_EQ(test::count_of(a.stderr_text(), "[ZOLV] Connection established with"), 0);
  // The right id still connects at once: the quiet above was not slowness.
  auto [cb, ca] = meet(b, a, a_addr);
  EXPECT_FALSE(ca.empty());
}

// Which dial gets ahead depends on timing, so one round would show only one of the possible
// orders.
TEST_F(TwoInstances, BothDialAtOnceTwentyTimes) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    // A new folder for each round, so that no stored conversation or contact from an earlier round
    // can influence the next.
    const auto dir = root_ / std::to_string(round);
    Instance a(dir / "a", {"--memory-keychain", "--test-batching"}, {{"ZOLV_LOG", "info"}});
    Instance b(dir / "b", {"--memory-keychain", "--test-batching"}, {{"ZOLV_LOG", "info"}});
    const std::string a_addr = a.start_and_address();
    const std::string b_addr = b.start_and_address();
    // send() returns a request number without waiting and answer() collects the reply later. With
    // call() the first dial would be answered before the second was even asked for.
    const int ia = a.send("connect_to_peer", {{"addr", b_addr}});
    const int ib = b.send("connect_to_peer", {{"addr", a_addr}});
    EXPECT_TRUE(a.answer(ia).contains("ok"));
    EXPECT_TRUE(b.answer(ib).contains("ok"));
    ASSERT_TRUE(a.wait_events("session-established", 1)) << a.stderr_text();
    ASSERT_TRUE(b.wait_events("session-established", 1)) << b.stderr_text();
    const std::string ca = a.events("session-established")[0]["conversation_id"];
    const std::string cb = b.events("session-established")[0]["conversation_id"];
    a.ok("send_message", {{"conversationId", ca}, {"plaintext", "ping"}});
    b.ok("send_message", {{"conversationId", cb}, {"plaintext", "pong"}});
    ASSERT_TRUE(b.wait_events("message-received", 1)) << b.stderr_text();
    ASSERT_TRUE(a.wait_events("message-received", 1)) << a.stderr_text();
    // Checked only after a text has crossed each way, which gives a surplus session from the
    // second dial time to show up.
    EXPECT_EQ(a.events("session-established").size(), 1u);
    EXPECT_EQ(b.events("session-established").size(), 1u);
    // Log lines come on another pipe than the events: the init's line may still be on its way.
    const auto inits = [&] { return test::count_of(a.stderr_text() + b.stderr_text(), "[ZOLV] Handshake init sent to"); };
    // Waits for at least one line; the exact count follows below, where a second init from either
    // side makes it 2 and fails.
    EXPECT_TRUE(a.wait_until([&] { return inits() >= 1; }));
    const std::string logs = a.stderr_text() + b.stderr_text();
    EXPECT_EQ(test::count_of(logs, "[ZOLV] Handshake init sent to"), 1);
    EXPECT_EQ(test::count_of(logs, "Decrypt failed"), 0);
  }
}

TEST_F(TwoInstances, LogsCarryNoTextKeyOrToken) {
  KeyringSession keyring(root_ / "keyring");
  auto env = keyring.env();
  env["ZOLV_LOG"] = "trace";  // every level of every target
  Instance a(root_ / "a", {"--test-batching"}, env);
  a.ok("init_persistence");
  Instance b(root_ / "b", {"--test-batching"}, env);
  b.ok("init_persistence");
  const std::string a_addr = a.start_and_address();
  b.start_and_address();
  auto [cb, ca] = meet(b, a, a_addr);
  ASSERT_FALSE(ca.empty());
  // Invented word pairs that no ordinary log line would contain, so a match can only come from a
  // message.
  const std::vector<std::string> texts = {"quartz-marmalade-71", "zebra-lantern-58", "umbrella-cobalt-93"};
  const json first = a.ok("send_message", {{"conversationId", ca}, {"plaintext", texts[0]}});
  // The reply carries the first text again as its quote, so that text passes through the reply's
  // path as well.
  b.ok("send_reply", {{"conversationId", cb}, {"replyToId", first["id"]}, {"replyToText", texts[0]}, {"text", texts[1]}});
  ASSERT_TRUE(a.wait_events("message-received", 1));
  a.ok("forward_message", {{"messageId", first["id"]}, {"targetConversationId", ca}});
  a.ok("send_message", {{"conversationId", ca}, {"plaintext", texts[2]}});
  // B receives three texts: the first one, its forwarded copy and the last one. The reply went the
  // other way, to A.
  ASSERT_TRUE(b.wait_events("message-received", 3));
  std::vector<std::string> tokens;
  const json invite = a.call("create_group_invite", {{"groupConversationId", ca}});
  // The invite may be refused for this conversation; then there is no token to search for.
  if (invite.contains("ok")) tokens.push_back(invite["ok"]["invite_token"]);
  // Both processes end before their logs are read, so the search also covers what they write while
  // stopping.
  EXPECT_EQ(a.finish(), 0);
  EXPECT_EQ(b.finish(), 0);

  // Every secret this run made: master key, database keys, session identities (all three parts).
  std::vector<std::string> secrets;
  // Each key is searched for twice, as hex_encode writes it and in upper case, because count_of
  // looks for the exact characters.
  auto add = [&](std::span<const uint8_t> bytes) {
    std::string hex = zolv_crypto::hex_encode(std::vector<uint8_t>(bytes.begin(), bytes.end()));
    secrets.push_back(hex);
    for (auto& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    secrets.push_back(hex);
  };
  // This process may have cached a master key before the test's keyring was in place; the reset
  // makes the next call fetch it anew.
  keystore::testing::reset_master_key_cache();
  auto master = keystore::get_master_key();
  ASSERT_TRUE(master);
  add(master->span());
  for (const char* who : {"a", "b"}) {
    ::setenv("XDG_DATA_HOME", (root_ / who).c_str(), 1);
    for (auto entry : {kDbKeyEntry, kSessionIdentityEntry}) {
      auto stored = keystore::retrieve_key(entry);
      ASSERT_TRUE(stored) << entry;
      // Entries are cut into 32-byte keys, so one part logged alone is found too. A 96-byte
      // session identity gives parts at 0, 32 and 64.
      for (std::size_t at = 0; at + 32 <= stored->size(); at += 32) add(stored->span().subspan(at, 32));
    }
  }
  const std::string logs = a.stderr_text() + b.stderr_text();
  // Guards against an empty success: with no log output, all the searches below would pass.
  ASSERT_GT(test::count_of(logs, "[ZOLV] Decrypted message from"), 0);  // the run was logged
  for (const auto& t : texts) EXPECT_EQ(test::count_of(logs, t), 0) << t;
  for (const auto& k : secrets) EXPECT_EQ(test::count_of(logs, k), 0) << "a key is in the log";
  for (const auto& t : tokens) EXPECT_EQ(test::count_of(logs, t), 0) << "an invite token is in the log";
}

// A peer reached by a typed address is listed by both sides' status (the discovery services list
// only peers they found); and texts sent close together keep their sending order, in the list and
// in the database a restart reads.
TEST_F(TwoInstances, ConnectedPeersListedAndQuickTextsKeepTheirOrder) {
  KeyringSession keyring(root_ / "keyring");
  // Returns only after init_persistence has answered, so the master key exists before the next
  // process starts. The same name means the same folder, which is how A is restarted below.
  auto start = [&](const char* name) {
    auto i = std::make_unique<Instance>(root_ / name, std::vector<std::string>{"--test-batching"}, keyring.env());
    i->ok("init_persistence");
    return i;
  };
  auto a = start("a");
  auto b = start("b");
  const std::string a_addr = a->start_and_address();
  b->start_and_address();
  auto [cb, ca] = meet(*b, *a, a_addr);
  ASSERT_FALSE(ca.empty());

  // Gives the peer's status entry, or null when it isn't listed, which the ASSERTs below turn into
  // a failure.
  auto listed = [](Instance& i, const std::string& peer) -> json {
    const json status = i.ok("get_network_status");
    for (const auto& p : status["peers"]) {
      if (p["peer_id"] == peer) return p;
    }
    return nullptr;
  };
  const json a_at_b = listed(*b, a->peer_id()), b_at_a = listed(*a, b->peer_id());
  ASSERT_FALSE(a_at_b.is_null());
  ASSERT_FALSE(b_at_a.is_null());
  // The dialling side keeps the address it dialled (to dial again should the connection close).
  const std::string dialled = a_addr.substr(0, a_addr.find("/p2p/"));
  const auto& kept = a_at_b["addresses"];
  EXPECT_NE(std::find(kept.begin(), kept.end(), dialled), kept.end()) << a_at_b;
  EXPECT_EQ(b->ok("get_network_status")["peer_count"], 1);

  // Twenty pairs, the second of each sent 10 ms after the first, both in flight together.
  std::vector<std::string> sent;
  for (int pair = 0; pair < 20; ++pair) {
    const std::string first = "pair " + std::to_string(pair) + " first", second = "pair " + std::to_string(pair) + " second";
    // Sent without waiting for the answer, so the second text of the pair can overtake the first
    // if the instance doesn't keep them in order.
    const int one = a->send("send_message", {{"conversationId", ca}, {"plaintext", first}});
    std::this_thread::sleep_for(10ms);
    const int two = a->send("send_message", {{"conversationId", ca}, {"plaintext", second}});
    ASSERT_TRUE(a->answer(one).contains("ok"));
    ASSERT_TRUE(a->answer(two).contains("ok"));
    sent.push_back(first);
    sent.push_back(second);
  }
  auto texts_and_times = [&](Instance& i) {
    std::vector<std::string> texts;
    std::vector<uint64_t> times;
    for (const auto& m : i.ok("get_messages", {{"conversationId", ca}})) {
      texts.push_back(m["text"]);
      times.push_back(m["timestamp"]);
    }
    // Both checks together demand strictly rising times. The times 5, 5, 6 pass is_sorted, but
    // adjacent_find stops at the equal pair.
    EXPECT_TRUE(std::is_sorted(times.begin(), times.end()));
    EXPECT_EQ(std::adjacent_find(times.begin(), times.end()), times.end()) << "two texts share a time";
    return texts;
  };
  EXPECT_EQ(texts_and_times(*a), sent);
  EXPECT_EQ(a->finish(), 0);
  // The old process must have finished first, as the new one opens the same folder. Its list can
  // only come from what was stored.
  a = start("a");
  EXPECT_EQ(texts_and_times(*a), sent);
  EXPECT_EQ(a->finish(), 0);
  EXPECT_EQ(b->finish(), 0);
}

TEST_F(TwoInstances, NetworkCommandsBeforeAndAfterStart) {
  Instance a(root_ / "a", {"--memory-keychain"});
  struct Case {
    std::string cmd;
    json args;
    std::string answer;  // the whole answer line without its id
  };
  // The rows run in order against one process, so each sees the state left by those above it. The
  // interval rows test the limit from both sides: 59 is refused, 60 accepted.
  const std::vector<Case> before = {
      {"get_network_status", json::object(),
       R"({"ok":{"running":false,"local_peer_id":null,"peer_count":0,"peers":[],"listen_addresses":[]}})"},
      {"poll_messages_now", json::object(), R"({"err":"Network not started"})"},
      {"connect_to_peer", {{"addr", "not an address"}}, R"({"err":"Network not started"})"},
      {"get_polling_config", json::object(), R"({"ok":{"enabled":true,"interval_seconds":900,"last_poll_at":0}})"},
      {"set_polling_interval", {{"intervalSeconds", 59}}, R"({"err":"Polling interval must be at least 60 seconds"})"},
      {"set_polling_interval", {{"intervalSeconds", 60}}, R"({"ok":null})"},
      {"set_polling_interval", {{"intervalSeconds", 3600}}, R"({"ok":null})"},
      {"get_polling_config", json::object(), R"({"ok":{"enabled":true,"interval_seconds":900,"last_poll_at":0}})"},
      {"get_mesh_status", json::object(),
       R"({"ok":{"available":true,"active":false,"nearby_count":0,"transport":"mDNS + DNS-SD"}})"},
      {"toggle_mesh", {{"enabled", false}}, R"({"ok":null})"},
      {"toggle_mesh", {{"enabled", true}}, R"({"ok":null})"},
      {"get_mesh_status", json::object(),
       R"({"ok":{"available":true,"active":false,"nearby_count":0,"transport":"mDNS + DNS-SD"}})"},
  };
  for (const auto& c : before) {
    json got = a.call(c.cmd, c.args);
    // The id belongs to the request and is dropped; the rest is compared as text, so the order of
    // the fields counts too.
    got.erase("id");
    EXPECT_EQ(got.dump(), c.answer) << c.cmd;
  }
  const json diagnostics = a.ok("get_network_diagnostics");
  EXPECT_EQ(diagnostics.size(), 5u);
  // Whether multicast works depends on the machine, so only the relation between the two fields is
  // checked.
  EXPECT_EQ(diagnostics["suggest_direct_connect"], !diagnostics["multicast_works"].get<bool>());

  // Two starts at once answer the same real id; a later one too.
  const int s1 = a.send("start_network"), s2 = a.send("start_network");
  const json first = a.answer(s1), second = a.answer(s2);
  const std::string id = first["ok"].get<std::string>();
  EXPECT_TRUE(id.starts_with("12D3KooW")) << id;
  EXPECT_EQ(second["ok"], id);
  EXPECT_EQ(a.ok("start_network"), id);
  // Without this wait the address list could still be empty, and the loop over it would check
  // nothing.
  ASSERT_TRUE(a.wait_events("network-listening", 1));

  const json status = a.ok("get_network_status");
  EXPECT_EQ(status["running"], true);
  EXPECT_EQ(status["local_peer_id"], id);
  EXPECT_EQ(status["peer_count"], 0);
  std::set<std::string> distinct;
  for (const auto& l : status["listen_addresses"]) {
    EXPECT_TRUE(l.get<std::string>().ends_with("/p2p/" + id)) << l;
    distinct.insert(l.get<std::string>());
  }
  // The set drops repeats, so equal sizes mean that no address is listed twice.
  EXPECT_EQ(distinct.size(), status["listen_addresses"].size());
  EXPECT_EQ(a.ok("poll_messages_now"), 0);
  // Before the start the same text gave "Network not started": the running check comes ahead of
  // the address check.
  const json bad = a.call("connect_to_peer", {{"addr", "not an address"}});
  ASSERT_TRUE(bad.contains("err"));
  EXPECT_TRUE(bad["err"].get<std::string>().starts_with("Invalid address: ")) << bad;
  // A well-formed address is answered with null whether or not a peer is there; the log line
  // checked at the end shows that the dial was made.
  EXPECT_EQ(a.ok("connect_to_peer", {{"addr", "/ip4/127.0.0.1/udp/9/quic-v1"}}), nullptr);

  EXPECT_EQ(a.finish(), 0);
  // Read after finish(), so the counts below cover the whole run, including the toggles and the
  // interval set before the network started.
  const std::string log = a.stderr_text();
  EXPECT_EQ(test::count_of(log, "[ZOLV] Mesh/LAN discovery disabled"), 1);
  EXPECT_EQ(test::count_of(log, "[ZOLV] Mesh/LAN discovery enabled"), 1);
  EXPECT_EQ(test::count_of(log, "[ZOLV] Polling interval set to 60s (persisted)"), 1);
  EXPECT_EQ(test::count_of(log, "[ZOLV] Network node starting. Local PeerId: " + id), 1);
  EXPECT_EQ(test::count_of(log, "[ZOLV] Dialing peer at /ip4/127.0.0.1/udp/9/quic-v1"), 1);
}

}  // namespace
}  // namespace zolv_desktop_lib

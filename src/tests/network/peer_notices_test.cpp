// Notices one zolv-headless process sends another about a conversation, in a network namespace of
// the test's own: a conversation deleted for everyone, and a screenshot alert.
#include <algorithm>
#include <sstream>

#include "instance.hpp"

namespace zolv_desktop_lib {
namespace {

using test::Instance;
using test::InstancesTest;
using test::json;
using test::KeyringSession;
using namespace std::chrono_literals;

class PeerNotices : public InstancesTest {
 protected:
  // The conversation `i` holds with `peer`, once its session is established ("" after the wait).
  static std::string conversation_with(Instance& i, const std::string& peer) {
    std::string found;
    EXPECT_TRUE(i.wait_until([&] {
      for (const auto& e : i.events("session-established")) {
        if (e["peer_id"] == peer) found = e["conversation_id"].get<std::string>();
      }
      return !found.empty();
    })) << "no session with " << peer << "\n" << i.stderr_text();
    return found;
  }

  // `from` dials `to`; gives (from's conversation, to's conversation).
  static std::pair<std::string, std::string> meet(Instance& from, Instance& to, const std::string& to_address) {
    EXPECT_TRUE(from.call("connect_to_peer", {{"addr", to_address}}).contains("ok"));
    return {conversation_with(from, to.peer_id()), conversation_with(to, from.peer_id())};
  }

  // `from` sends `text`; `to` has it in `expected` when this returns.
  static void text(Instance& from, const std::string& conversation, Instance& to, const std::string& expected,
                   const std::string& plaintext) {
    const std::size_t before = to.events("message-received").size();
    from.ok("send_message", {{"conversationId", conversation}, {"plaintext", plaintext}});
    ASSERT_TRUE(to.wait_events("message-received", before + 1)) << to.stderr_text();
    EXPECT_EQ(to.events("message-received").back()["conversation_id"], expected);
  }

  static std::vector<std::string> texts(Instance& i, const std::string& conversation) {
    std::vector<std::string> out;
    for (const auto& m : i.ok("get_messages", {{"conversationId", conversation}})) out.push_back(m["text"]);
    return out;
  }
  static std::vector<std::string> conversation_ids(Instance& i) {
    std::vector<std::string> out;
    for (const auto& s : i.ok("get_conversations")) out.push_back(s["id"]);
    std::sort(out.begin(), out.end());
    return out;
  }
  // Every event line on standard output, in order.
  static std::vector<std::string> event_lines(Instance& i) {
    std::vector<std::string> out;
    std::istringstream lines(i.stdout_text());
    for (std::string line; std::getline(lines, line);) {
      if (line.find("\"event\"") != std::string::npos) out.push_back(line);
    }
    return out;
  }

};

// A deletes its conversation with B for everyone. B loses that conversation's messages, in
// memory and on disk, and keeps the contact; its conversation with C, and C itself, are untouched.
// C's deletion for itself only sends B nothing.
TEST_F(PeerNotices, ConversationDeletedForEveryoneGoesAtThatPeerOnly) {
  auto a = stored("a");
  auto b = stored("b");
  auto c = stored("c");
  a->start_and_address();
  const std::string b_addr = b->start_and_address();
  c->start_and_address();
  const auto [ab, ba] = meet(*a, *b, b_addr);
  const auto [cb, bc] = meet(*c, *b, b_addr);
  ASSERT_FALSE(ab.empty());
  ASSERT_FALSE(cb.empty());
  ASSERT_NE(ba, bc);
  text(*a, ab, *b, ba, "amber");
  text(*b, ba, *a, ab, "basil");
  text(*c, cb, *b, bc, "cedar");
  text(*b, bc, *c, cb, "dahlia");

  EXPECT_EQ(c->ok("delete_conversation", {{"conversationId", cb}, {"forEveryone", false}}), nullptr);
  EXPECT_EQ(a->ok("delete_conversation", {{"conversationId", ab}, {"forEveryone", true}}), nullptr);
  ASSERT_TRUE(b->wait_events("messages-deleted", 1)) << b->stderr_text();
  EXPECT_EQ(b->events("messages-deleted")[0].dump(),
            json({{"conversation_id", ba}, {"deleted_conversation", true}, {"message_ids", json::array()}}).dump());
  EXPECT_TRUE(b->wait_log("[ZOLV] Peer " + a->peer_id().substr(0, 16) + " deleted conversation"));

  // B: the messages of A's conversation are gone, its contact stays; C's conversation is whole.
  EXPECT_TRUE(texts(*b, ba).empty());
  EXPECT_EQ(texts(*b, bc), (std::vector<std::string>{"cedar", "dahlia"}));
  std::vector<std::string> both{ba, bc};
  std::sort(both.begin(), both.end());
  EXPECT_EQ(conversation_ids(*b), both);
  // A: nothing of the conversation is left.
  EXPECT_TRUE(texts(*a, ab).empty());
  EXPECT_TRUE(conversation_ids(*a).empty());
  EXPECT_TRUE(a->wait_log("[ZOLV] Deleted conversation " + ab + " (for_everyone: true)"));
  // C deleted only its own copy.
  EXPECT_TRUE(texts(*c, cb).empty());
  EXPECT_TRUE(c->events("messages-deleted").empty());

  EXPECT_EQ(a->finish(), 0);
  EXPECT_EQ(c->finish(), 0);
  EXPECT_EQ(b->finish(), 0);
  EXPECT_EQ(b->events("messages-deleted").size(), 1u);  // C's deletion never reached B
  EXPECT_EQ(test::count_of(b->stderr_text(), "deleted conversation"), 1);

  // The deletion was written through, search index included: after a restart B holds only C's texts.
  b = stored("b");
  EXPECT_TRUE(texts(*b, ba).empty());
  EXPECT_EQ(texts(*b, bc), (std::vector<std::string>{"cedar", "dahlia"}));
  for (const std::string word : {"amber", "basil"}) {
    EXPECT_TRUE(b->ok("search_messages", {{"query", word}}).empty()) << word;
  }
  const json found = b->ok("search_messages", {{"query", "cedar"}});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]["conversation_id"], bc);
  EXPECT_EQ(b->finish(), 0);
  a = stored("a");
  EXPECT_TRUE(texts(*a, ab).empty());
  EXPECT_TRUE(conversation_ids(*a).empty());
  EXPECT_EQ(a->finish(), 0);
}

// A screenshot alert goes only to the peer of the conversation named (B, not C), and only while
// that conversation has a peer. The receiver has no handler for it: it logs the unknown kind with
// the sender's identifier, and stores and emits nothing.
TEST_F(PeerNotices, ScreenshotAlertReachesOnlyThatConversationsPeer) {
  Instance a(root_ / "a", {"--memory-keychain", "--test-batching"});
  Instance b(root_ / "b", {"--memory-keychain", "--test-batching"});
  Instance c(root_ / "c", {"--memory-keychain", "--test-batching"});
  a.start_and_address();
  const std::string b_addr = b.start_and_address();
  const std::string c_addr = c.start_and_address();
  const auto [ab, ba] = meet(a, b, b_addr);
  const auto [ac, ca] = meet(a, c, c_addr);
  ASSERT_FALSE(ab.empty());
  ASSERT_FALSE(ac.empty());
  text(a, ab, b, ba, "look at this");
  const std::string unknown_kind = "[ZOLV] Unknown wire message type 50";

  // No peer to tell: nothing leaves A, and the command still answers null.
  const std::string note = a.ok("get_note_to_self");
  for (const std::string& id : {std::string("no-such-conversation"), note}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(a.ok("report_screenshot", {{"conversationId", id}}), nullptr);
    EXPECT_TRUE(a.wait_log("[ZOLV] Payload kind 50 not sent: conversation " + id.substr(0, 8) + " has no peer"));
    EXPECT_TRUE(a.wait_log("[ZOLV] Screenshot alert sent for " + id.substr(0, 8)));
  }

  const auto events_before = event_lines(b);
  EXPECT_EQ(a.ok("report_screenshot", {{"conversationId", ab}}), nullptr);
  ASSERT_TRUE(b.wait_log(unknown_kind + " from " + a.peer_id().substr(0, 16))) << b.stderr_text();
  EXPECT_EQ(texts(b, ba), std::vector<std::string>{"look at this"});

  // Texts sent after the alert are handled behind it: by then B has had the one alert and C none,
  // and B's only new event is its text's.
  text(a, ab, b, ba, "after");
  text(a, ac, c, ca, "after");
  EXPECT_EQ(test::count_of(b.stderr_text(), unknown_kind), 1);
  EXPECT_EQ(test::count_of(c.stderr_text(), unknown_kind), 0);
  auto events_after = event_lines(b);
  ASSERT_FALSE(events_after.empty());
  EXPECT_NE(events_after.back().find("\"message-received\""), std::string::npos) << events_after.back();
  events_after.pop_back();
  EXPECT_EQ(events_after, events_before);

  // Once A has deleted the conversation it has no peer for it any more.
  a.ok("delete_conversation", {{"conversationId", ab}, {"forEveryone", false}});
  EXPECT_EQ(a.ok("report_screenshot", {{"conversationId", ab}}), nullptr);
  EXPECT_TRUE(a.wait_log("[ZOLV] Payload kind 50 not sent: conversation " + ab.substr(0, 8) + " has no peer"));
  EXPECT_EQ(a.finish(), 0);
  EXPECT_EQ(b.finish(), 0);
  EXPECT_EQ(c.finish(), 0);
  EXPECT_EQ(test::count_of(b.stderr_text(), unknown_kind), 1);
  EXPECT_EQ(test::count_of(c.stderr_text(), unknown_kind), 0);
}

}  // namespace
}  // namespace zolv_desktop_lib

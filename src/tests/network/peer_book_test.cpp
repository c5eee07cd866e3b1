// The loop's per-peer bookkeeping on its own, with the time handed in: redial back-off, rate
// windows, handshake inits sent again, answered inits kept within their bound, and proofs.
#include <gtest/gtest.h>

#include "zolv_desktop_lib/peer_book.hpp"

namespace zolv_desktop_lib::network {
namespace {

using namespace std::chrono_literals;
using Instant = PeerBook::Instant;
using Ms = std::chrono::milliseconds;

// The zero of the test clock: the book is handed each instant as an argument, so a test moves
// through hours by adding offsets and never sleeps.
const Instant kStart{};
// The tick takes the peers whose session is pending outbound. The redial tests hold no inits, so
// the empty set is enough there.
const std::set<std::string, std::less<>> kNonePending;

std::vector<uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

// Redials as the loop drives them, one step of a script at a time.
TEST(PeerBook, RedialSchedule) {
  // Close stands for two calls on the book, disconnected and then schedule_redial; the other steps
  // make one call each.
  enum class Op { Close, Connect, Works, Tick };
  struct Step {
    Ms at;
    Op op;
    // No value means that no redial is waiting. It is checked after each step, so a tick that
    // dials must also clear the due time.
    std::optional<Ms> due;  // after the step, from the start
    // Read for Tick steps only; on the others it has no effect.
    bool dialled = false;   // the tick asked for a dial
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // Due times are the close time plus the current wait. In the doubling case, closes at 0, 1000
  // and 3000 ms wait 1, 2 and 4 s, giving 1000, 3000 and 7000. A cancelled redial still uses up
  // its step: after the connection at 500 ms, the close at 3000 waits 2 s and is due at 5000. Only
  // session_works goes back to 1 s, and it also clears the redial that was due at 3000.
  const std::vector<Case> cases = {
      {"first redial after 1 s, dialled when due and not before",
       {{0ms, Op::Close, 1000ms}, {999ms, Op::Tick, 1000ms}, {1000ms, Op::Tick, std::nullopt, true}}},
      {"one redial at a time",
       {{0ms, Op::Close, 1000ms}, {500ms, Op::Close, 1000ms}, {1000ms, Op::Tick, std::nullopt, true}}},
      {"back-off doubles after each redial",
       {{0ms, Op::Close, 1000ms},
        {1000ms, Op::Tick, std::nullopt, true},
        {1000ms, Op::Close, 3000ms},
        {3000ms, Op::Tick, std::nullopt, true},
        {3000ms, Op::Close, 7000ms}}},
      {"a connection cancels the due redial, the back-off stays",
       {{0ms, Op::Close, 1000ms},
        {500ms, Op::Connect, std::nullopt},
        {2000ms, Op::Tick, std::nullopt, false},
        {3000ms, Op::Close, 5000ms}}},
      {"no redial while another connection is up",
       {{0ms, Op::Connect, std::nullopt},
        {0ms, Op::Connect, std::nullopt},
        {10ms, Op::Close, std::nullopt},
        {20ms, Op::Close, 1020ms}}},
      {"a working session starts the back-off over",
       {{0ms, Op::Close, 1000ms},
        {1000ms, Op::Tick, std::nullopt, true},
        {1000ms, Op::Close, 3000ms},
        {1500ms, Op::Works, std::nullopt},
        {1500ms, Op::Close, 2500ms}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh book for each case, as the back-off is kept per peer and the cases share one peer
    // id.
    PeerBook book;
    const std::string peer = "12D3KooWpeer";
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const Step& s = c.steps[i];
      const Instant now = kStart + s.at;
      switch (s.op) {
        case Op::Close:
          // The order matters: schedule_redial sets nothing while a connection is still counted,
          // so calling it first would leave the last close without a redial. Scripts may also open
          // with Close, so disconnected must accept a peer with no connection.
          book.disconnected(peer);
          book.schedule_redial(peer, now);
          break;
        case Op::Connect: book.connected(peer); break;
        case Op::Works: book.session_works(peer); break;
        case Op::Tick: {
          const auto actions = book.tick(now, kNonePending);
          // Compares the whole list, so a tick before the due time must ask for no dial at all.
          EXPECT_EQ(actions.dial, s.dialled ? std::vector<std::string>{peer} : std::vector<std::string>{});
          break;
        }
      }
      EXPECT_EQ(book.redial_due(peer), s.due ? std::optional<Instant>(kStart + *s.due) : std::nullopt);
    }
  }
}

TEST(PeerBook, RedialBackOffDoublesUpToItsCap) {
  PeerBook book;
  const std::string peer = "12D3KooWpeer";
  Instant now = kStart;
  // After 256 s doubling would give 512 s, so the cap of 300 s takes over and then holds. Nothing
  // in the loop connects or reports a working session, either of which would disturb the sequence.
  const std::vector<std::chrono::seconds> waits = {1s, 2s, 4s, 8s, 16s, 32s, 64s, 128s, 256s, 300s, 300s, 300s};
  for (const auto wait : waits) {
    book.schedule_redial(peer, now);
    ASSERT_EQ(book.redial_due(peer), now + wait);
    // Moves exactly to the due time. The tick there must dial and free the slot, since a redial
    // still waiting would keep its old due time when the next one is scheduled.
    now += wait;
    EXPECT_EQ(book.tick(now, kNonePending).dial, std::vector<std::string>{peer});
  }
}

TEST(PeerBook, RateWindows) {
  struct Case {
    const char* name;
    std::size_t limit;
    bool warnings;  // the payload-warning window, else the new-conversation one
  };
  const std::vector<Case> cases = {
      {"new conversations", kNewConversationsPerMinute, false},
      {"payload warnings", kPayloadWarningsPerMinute, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PeerBook book;
    // Gives both windows one yes-or-no form. has_value is needed because an allowed warning
    // carries a count, which may be 0.
    auto allow = [&](Instant at) {
      return c.warnings ? book.allow_payload_warning(at).has_value() : book.allow_new_conversation(at);
    };
    // One a second fills the window; the next waits until the first is a full minute old.
    for (std::size_t i = 0; i < c.limit; ++i) EXPECT_TRUE(allow(kStart + std::chrono::seconds(i))) << i;
    EXPECT_FALSE(allow(kStart + 30s));
    EXPECT_FALSE(allow(kStart + 60s - 1ms));
    // The window slides: at 60 s only the entry from 0 s has aged out, so one place is free and a
    // second request at that instant is refused. At 61 s the entry from 1 s leaves as well.
    EXPECT_TRUE(allow(kStart + 60s));
    EXPECT_FALSE(allow(kStart + 60s));
    EXPECT_TRUE(allow(kStart + 61s));
    // A refused one does not take a place: a quiet minute empties the window.
    for (std::size_t i = 0; i < c.limit; ++i) EXPECT_TRUE(allow(kStart + 10min)) << i;
    // Entries made at the same instant each take a place of their own.
    EXPECT_FALSE(allow(kStart + 10min));
  }
}

TEST(PeerBook, PayloadWarningsTellHowManyWereHeldBack) {
  PeerBook book;
  // The value is the number of warnings refused since the last allowed one; no value means this
  // one is refused too.
  for (std::size_t i = 0; i < kPayloadWarningsPerMinute; ++i) EXPECT_EQ(book.allow_payload_warning(kStart), 0u);
  EXPECT_EQ(book.allow_payload_warning(kStart + 1s), std::nullopt);
  EXPECT_EQ(book.allow_payload_warning(kStart + 2s), std::nullopt);
  // The two refusals above are reported once, with the next allowed warning, and the count then
  // starts again from 0.
  EXPECT_EQ(book.allow_payload_warning(kStart + 1min), 2u);
  EXPECT_EQ(book.allow_payload_warning(kStart + 1min), 0u);
}

TEST(PeerBook, InitOnConnection) {
  struct Case {
    const char* name;
    bool held;             // an init went out at the start
    bool session_pending;  // the peer's session is still pending outbound
    Ms at;
    bool again;  // the held init goes again
    bool fresh;  // a new init is asked for
  };
  // Age counts only while the session is pending: 29999 ms waits and 30000 ms sends again. Once
  // the session is no longer pending, the held init is useless even at 1000 ms, and a new one is
  // asked for.
  const std::vector<Case> cases = {
      {"nothing held: a new init", false, false, 0ms, false, true},
      {"held and younger than the retry time: left alone", true, true, 29999ms, false, false},
      {"held and as old as the retry time: the same bytes again", true, true, 30000ms, true, false},
      {"held but the session moved on: a new init", true, false, 1000ms, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PeerBook book;
    const std::string peer = "12D3KooWpeer";
    if (c.held) book.init_sent(peer, bytes("init-1"), kStart);
    EXPECT_EQ(book.init_held(peer), c.held);
    // The book does not track session state, so the caller passes it in.
    const auto actions = book.on_connection(peer, c.session_pending, kStart + c.at);
    EXPECT_EQ(actions.send.size(), c.again ? 1u : 0u);
    if (c.again) {
      EXPECT_EQ(actions.send[0].peer, peer);
      // The bytes must be identical, because the answering side recognises a repeated init by its
      // payload (see on_init_again).
      EXPECT_EQ(actions.send[0].payload, bytes("init-1"));
    }
    // Names the peer only, with no payload: the book holds no bytes for a new init.
    EXPECT_EQ(actions.init, c.fresh ? std::vector<std::string>{peer} : std::vector<std::string>{});
    EXPECT_TRUE(actions.dial.empty());
  }
}

TEST(PeerBook, UnansweredInitsGoAgainOnTheTick) {
  struct Case {
    const char* name;
    bool connected;
    bool session_pending;
    Ms at;
    bool again;
    bool still_held;
  };
  // Being unconnected and no longer pending differ: the first keeps the init without sending it,
  // the second drops it.
  const std::vector<Case> cases = {
      {"too young", true, true, 29s, false, true},
      {"due, connected, pending", true, true, 30s, true, true},
      {"due but not connected: kept for the next connection", false, true, 30s, false, true},
      {"due but the session is no longer pending: forgotten", true, false, 30s, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PeerBook book;
    const std::string peer = "12D3KooWpeer";
    if (c.connected) book.connected(peer);
    book.init_sent(peer, bytes("init-1"), kStart);
    std::set<std::string, std::less<>> pending;
    if (c.session_pending) pending.insert(peer);
    const auto actions = book.tick(kStart + c.at, pending);
    ASSERT_EQ(actions.send.size(), c.again ? 1u : 0u);
    if (c.again) {
      EXPECT_EQ(actions.send[0].payload, bytes("init-1"));
      // Sent again now: the next retry is a full retry time later.
      EXPECT_TRUE(book.tick(kStart + c.at + 29s, pending).send.empty());
      // Sent again at 30 s, the init stays quiet at 59 s and goes out once more at 60 s: the retry
      // time runs from the latest sending, not the first.
      EXPECT_EQ(book.tick(kStart + c.at + 30s, pending).send.size(), 1u);
    }
    EXPECT_EQ(book.init_held(peer), c.still_held);
  }
}

TEST(PeerBook, AnAcceptedAckEndsTheWait) {
  PeerBook book;
  book.connected("p");
  book.init_sent("p", bytes("init"), kStart);
  book.init_answered("p");
  EXPECT_FALSE(book.init_held("p"));
  // The peer is connected, listed as pending and long past the retry time, so only init_answered
  // can account for the silence.
  const std::set<std::string, std::less<>> pending = {"p"};
  EXPECT_TRUE(book.tick(kStart + 1h, pending).send.empty());
}

TEST(PeerBook, PendingInitsAreBoundedOldestFirst) {
  PeerBook book;
  for (std::size_t i = 0; i < kMaxPeerTimers; ++i) {
    // Peer 0 sent last: the oldest is peer 1.
    book.init_sent("p" + std::to_string(i), bytes("init"), kStart + (i == 0 ? 1h : std::chrono::seconds(i)));
  }
  // The table is full, so this init pushes one out. Age is judged by sending time: p0 was inserted
  // first and sorts first, yet p1 goes.
  book.init_sent("new", bytes("init"), kStart + 2h);
  EXPECT_TRUE(book.init_held("new"));
  EXPECT_TRUE(book.init_held("p0"));
  EXPECT_FALSE(book.init_held("p1"));
  EXPECT_TRUE(book.init_held("p2"));
}

TEST(PeerBook, AnsweredInitIsAnsweredAgainWithTheSameAck) {
  PeerBook book;
  book.init_answered_with("p", bytes("init-1"), bytes("ack-1"));
  const auto again = book.on_init_again("p", bytes("init-1"));
  ASSERT_EQ(again.send.size(), 1u);
  EXPECT_EQ(again.send[0].peer, "p");
  EXPECT_EQ(again.send[0].payload, bytes("ack-1"));
  // Both peer and bytes must match. A different init from the same peer, or the same bytes from
  // another, gets no stored ack.
  EXPECT_TRUE(book.on_init_again("p", bytes("init-2")).empty());
  EXPECT_TRUE(book.on_init_again("q", bytes("init-1")).empty());
  // A newer answer replaces the older one.
  book.init_answered_with("p", bytes("init-2"), bytes("ack-2"));
  EXPECT_TRUE(book.on_init_again("p", bytes("init-1")).empty());
  EXPECT_EQ(book.on_init_again("p", bytes("init-2")).send.at(0).payload, bytes("ack-2"));
}

TEST(PeerBook, AnsweredInitsGoEarliestFirst) {
  struct Case {
    const char* name;
    bool forget_first;  // the first peer's session is dropped and it is answered again later
  };
  for (const auto& c : std::vector<Case>{{"plain", false}, {"forgotten and answered again", true}}) {
    SCOPED_TRACE(c.name);
    PeerBook book;
    book.init_answered_with("first", bytes("init"), bytes("ack"));
    if (c.forget_first) {
      // Dropping must also free the peer's place in the order. A leftover place would count
      // towards the bound and push `first` out while the table is still being filled.
      book.sessions_dropped({"first"});
      EXPECT_TRUE(book.on_init_again("first", bytes("init")).empty());
      book.init_answered_with("first", bytes("init"), bytes("ack"));
    }
    // Fills the table: `first` is the earliest answered, unless it was answered again.
    for (std::size_t i = 1; i < kMaxAnsweredInits; ++i) {
      book.init_answered_with("p" + std::to_string(i), bytes("init"), bytes("ack"));
    }
    // Looking up an answered init does not renew its place: `first` is found here and is still the
    // one to go next.
    EXPECT_FALSE(book.on_init_again("first", bytes("init")).empty());
    book.init_answered_with("one more", bytes("init"), bytes("ack"));
    EXPECT_FALSE(book.on_init_again("one more", bytes("init")).empty());
    EXPECT_TRUE(book.on_init_again("first", bytes("init")).empty());
    EXPECT_FALSE(book.on_init_again("p1", bytes("init")).empty());
  }
}

TEST(PeerBook, ClaimPrefersTheConversationAnEarlierPeerHad) {
  struct Case {
    const char* name;
    std::vector<std::string> conversations;
    std::map<std::string, std::string> links;
    std::optional<std::string> claim;
  };
  // The conversations are those that have the key. A link from another peer picks among them:
  // `old` had c2, so c2 beats c1, while c9 is not in the list and is ignored. With no such link
  // the first one is taken.
  const std::vector<Case> cases = {
      {"no contact has the key", {}, {{"old", "c1"}}, std::nullopt},
      {"added by key only", {"c1", "c2"}, {}, "c1"},
      {"an earlier peer had the second", {"c1", "c2"}, {{"old", "c2"}, {"x", "c9"}}, "c2"},
      {"the claimant's own link does not count", {"c1", "c2"}, {{"me", "c2"}}, "c1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PeerBook::claim_for("me", c.conversations, c.links), c.claim);
  }
}

TEST(PeerBook, ProofMovesTheConversationAndForgetsThePeersBefore) {
  PeerBook book;
  // `old` had conversation C (the same user under an earlier network id), `other` has D.
  for (const char* peer : {"old", "other"}) {
    // Gives both peers every kind of state on_proven has to clear, so the checks below can tell
    // forgotten from kept.
    book.init_sent(peer, bytes("init"), kStart);
    book.init_answered_with(peer, bytes("init"), bytes("ack"));
    book.schedule_redial(peer, kStart);
  }
  std::map<std::string, std::string> links = {{"old", "C"}, {"other", "D"}};

  // The claimant proves the key of C: `old` is unlinked and forgotten, `other` is untouched.
  auto actions = book.on_proven("claimant", "C", links);
  // The book only names the peers to unlink; the test updates the links itself before the next
  // proof.
  EXPECT_EQ(actions.unlink, std::vector<std::string>{"old"});
  EXPECT_TRUE(actions.send.empty() && actions.init.empty() && actions.dial.empty());
  EXPECT_FALSE(book.init_held("old"));
  EXPECT_TRUE(book.on_init_again("old", bytes("init")).empty());
  // A proof cancels the old peer's redial too, unlike sessions_dropped, which leaves redials
  // alone.
  EXPECT_EQ(book.redial_due("old"), std::nullopt);
  EXPECT_TRUE(book.init_held("other"));
  EXPECT_FALSE(book.on_init_again("other", bytes("init")).empty());
  EXPECT_TRUE(book.redial_due("other").has_value());

  // A later proof of the same key by yet another peer replaces the claimant in turn.
  links.erase("old");
  links["claimant"] = "C";
  EXPECT_EQ(book.on_proven("newer", "C", links).unlink, std::vector<std::string>{"claimant"});
  // A proof by the peer already linked changes nothing.
  links = {{"newer", "C"}};
  EXPECT_TRUE(book.on_proven("newer", "C", links).empty());
}

TEST(PeerBook, DroppedSessionsLoseTheirInitsButKeepTheirRedials) {
  PeerBook book;
  book.init_sent("p", bytes("init"), kStart);
  book.init_answered_with("p", bytes("init"), bytes("ack"));
  book.schedule_redial("p", kStart);
  book.sessions_dropped({"p"});
  EXPECT_FALSE(book.init_held("p"));
  EXPECT_TRUE(book.on_init_again("p", bytes("init")).empty());
  // The due time is unchanged, neither cancelled nor restarted by the drop.
  EXPECT_EQ(book.redial_due("p"), kStart + kRedialFirst);
}

}  // namespace
}  // namespace zolv_desktop_lib::network

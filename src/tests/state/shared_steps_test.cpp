// The steps commands share: the database lock, key-value lists read and written whole, and the
// conversation's peer.
#include <sqlcipher/sqlite3.h>
#include <zolv_network/node.hpp>

#include "../storage/database_queries.hpp"
#include "commands/shared.hpp"
#include "state_fixture.hpp"

namespace zolv_desktop_lib {
namespace {

using commands::DatabaseLock;
using test::DataFolderTest;
using test::LogCapture;
using test::run;

// Runs the shared steps directly on a state, without going through a command by name. Tests that
// need storage call open_database; the others see a state without one.
class SharedSteps : public DataFolderTest {
 protected:
  void SetUp() override {
    DataFolderTest::SetUp();
    state_ = ZolvState::create();
  }
  void TearDown() override {
    // The state goes first so that its database is let go before the files are removed. In tests
    // that opened none the path is empty and there is nothing to remove.
    state_.reset();
    std::error_code ec;
    std::filesystem::remove_all(db_dir_, ec);
    DataFolderTest::TearDown();
  }
  // Opens an unkeyed database (in memory-backed storage when there is some: a new file syncs once
  // per padding row) and hands it to the state.
  sqlite3* open_database() {
    // mkdtemp fills in the name in place, so this must be a writable array. When it fails the
    // database lies directly in the fixture's own folder.
    char tmpl[] = "/dev/shm/zolv-steps-XXXXXX";
    db_dir_ = ::mkdtemp(tmpl) != nullptr ? std::filesystem::path(tmpl) : dir_;
    auto db = Persistence::open_file(db_dir_ / "steps.db", nullptr);
    EXPECT_TRUE(db.has_value()) << db.error();
    auto held = state_->persistence.try_lock();
    **held = std::move(*db);
    // The connection still belongs to the database in the state; tests use it to reach below the
    // storage interface and must not close it.
    return storage_test::connection(***held);
  }
  // The stored value as text, "<absent>" when there is none.
  std::string stored(std::string_view key) {
    auto held = state_->persistence.try_lock();
    const auto v = (**held)->load_kv(key);
    // A read that fails looks the same as a missing entry here, so this helper suits checks made
    // when reads are known to work.
    if (!v || !v->has_value()) return "<absent>";
    return std::string((*v)->begin(), (*v)->end());
  }

  std::shared_ptr<ZolvState> state_;
  std::filesystem::path db_dir_;
};

// A change command in the shape every list command has: read, change, write, under one lock.
asio::awaitable<std::expected<void, std::string>> add_to_list(ZolvState& state, std::string key, std::string item) {
  // `db` holds the database lock until the coroutine ends. Without that, another change could slip
  // in between the read and the write, and one of the two would be lost.
  auto db = co_await commands::require_database(state);
  if (!db) co_return std::unexpected(db.error());
  auto list = commands::load_kv_list<std::string>(**db, key);
  // A failed read must return here. Going on with an empty list would save just the new item over
  // what was stored.
  if (!list) co_return std::unexpected(list.error());
  list->push_back(item);
  co_return commands::save_kv_list(**db, key, *list);
}

// The missing database is reported as an error value, and the lock taken to find that out must not
// stay held.
TEST_F(SharedSteps, WithoutADatabase) {
  auto r = run(add_to_list(*state_, "starred", "m1"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Database not initialized");
  EXPECT_TRUE(state_->persistence.try_lock().has_value());  // released again
}

// Text that was read but is not a list of strings counts as an empty list with one warning, and
// the next change overwrites it. A missing entry is also empty but is normal, so it gives no
// warning.
TEST_F(SharedSteps, ListsAreReadAndWrittenWhole) {
  open_database();
  LogCapture log("zolv_desktop_lib::commands");
  struct Case {
    std::optional<std::string> stored;  // nullopt: never written
    std::string after;
    bool warned;
  } cases[] = {
      {std::nullopt, R"(["x"])", false},
      {R"(["a","b"])", R"(["a","b","x"])", false},
      {" \n[\"a\"] \t", R"(["a","x"])", false},  // whitespace around the array
      {"plain word", R"(["x"])", true},
      {R"(["a",1])", R"(["x"])", true},           // not a list of texts
      {R"({"a":1})", R"(["x"])", true},
      {R"(["a"] ["b"])", R"(["x"])", true},       // more than one value
      {"", R"(["x"])", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.value_or("<absent>"));
    {
      // The block gives the lock back before add_to_list asks for it. Clearing the table first
      // keeps the value of the previous case from leaking into this one.
      auto held = state_->persistence.try_lock();
      ASSERT_TRUE(storage_test::execute(***held, "DELETE FROM identity").has_value());
      if (c.stored) {
        ASSERT_TRUE((**held)->save_kv("list", std::string_view(*c.stored)).has_value());
      }
    }
    // The capture spans the whole loop, so the count so far is taken first and just the increase
    // is checked.
    const int warnings = log.count("[ZOLV] Stored list 'list' is not readable; treating it as empty");
    ASSERT_TRUE(run(add_to_list(*state_, "list", "x")).has_value());
    EXPECT_EQ(stored("list"), c.after);
    EXPECT_EQ(log.count("[ZOLV] Stored list 'list' is not readable; treating it as empty") - warnings,
              c.warned ? 1 : 0);
  }
}

// A read that fails (here: interrupted by a progress handler) is answered and writes nothing;
// before, the next change replaced the whole list with its one new element.
TEST_F(SharedSteps, AFailedReadNeverReplacesTheList) {
  sqlite3* db = open_database();
  {
    auto held = state_->persistence.try_lock();
    ASSERT_TRUE((**held)->save_kv("starred", std::string_view(R"(["m1","m2"])")).has_value());
  }
  // The interruption covers the command alone. It is switched off again before stored() reads, or
  // that check would fail for the same reason.
  storage_test::interrupt_steps(db, true);
  auto r = run(add_to_list(*state_, "starred", "m3"));
  storage_test::interrupt_steps(db, false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "load kv: interrupted");
  // The entry still has its two items and no third, which shows that the command stopped before
  // its write.
  EXPECT_EQ(stored("starred"), R"(["m1","m2"])");
}

TEST_F(SharedSteps, SavedListsAreCompactAndRefuseTextsThatAreNotUtf8) {
  open_database();
  {
    auto held = state_->persistence.try_lock();
    ASSERT_TRUE(commands::save_kv_list<std::string>(***held, "k", {"a b", "\"q\""}).has_value());
  }
  // No blanks are written between the items, while the blank inside a text is kept and quotes are
  // escaped.
  EXPECT_EQ(stored("k"), R"(["a b","\"q\""])");
  // This guard lasts to the end of the test, so stored() cannot be used below: its own try_lock
  // would come back empty.
  auto held = state_->persistence.try_lock();
  // The byte 0xff does not occur in valid UTF-8, so this text has no JSON form and the save
  // answers with an error instead of throwing.
  auto bad = commands::save_kv_list<std::string>(***held, "k", {std::string("\xff")});
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().starts_with("serialize: ")) << bad.error();
}

TEST_F(SharedSteps, ConversationPeerAndSendsThatCannotHappen) {
  {
    auto map = state_->peer_conversations.try_lock();
    (**map)["12D3KooWPeerA"] = "conv-a";
    (**map)["not a peer id"] = "conv-b";
  }
  // The map is keyed by peer id, so this is a search by value; an unknown conversation gives no
  // peer, not an error.
  EXPECT_EQ(run(commands::find_conversation_peer(*state_, "conv-a")), std::optional<std::string>("12D3KooWPeerA"));
  EXPECT_EQ(run(commands::find_conversation_peer(*state_, "conv-x")), std::nullopt);

  LogCapture log("zolv_desktop_lib::commands");
  auto send = [&](std::string conversation) {
    // The state and the text are passed as parameters because a coroutine keeps those in its own
    // frame, while captures would stay in the lambda object. The bool just gives run something to
    // return.
    return run([](ZolvState& s, std::string c) -> asio::awaitable<bool> {
      co_await commands::send_to_conversation_peer(s, c, protocol::WireKind::KIND_TYPING_STARTED);
      co_return true;
    }(*state_, std::move(conversation)));
  };
  // Lets debug lines through for the two sends below. The logger is shared by name, so the level
  // would outlast this test and is set back at the end.
  logging::logger("zolv_desktop_lib::commands")->set_level(spdlog::level::debug);
  send("conv-x");
  send("conv-b");
  // Kind 12 is the 0x0c of a typing-started payload. This conversation stops at the missing peer;
  // the next one has a peer, but its id text does not parse.
  EXPECT_EQ(log.count("[ZOLV] Payload kind 12 not sent: conversation conv-x has no peer"), 1);
  EXPECT_EQ(log.count("[ZOLV] Payload kind 12 not sent: peer id not a peer id does not parse"), 1);
  logging::logger("zolv_desktop_lib::commands")->set_level(spdlog::level::info);
}

// Follows one peer through the states of the channel: not there yet, open, and closed by the
// receiver. Sending answers nothing in any of them, so the log and the queue are the two places
// where the outcome shows.
TEST_F(SharedSteps, PayloadsGoToTheConversationsPeerThroughTheNodeChannel) {
  const auto peer = zolv_p2p::PeerId::random();
  {
    auto map = state_->peer_conversations.try_lock();
    (**map)[peer.to_string()] = "conv";
  }
  auto [sender, receiver] = zolv_network::make_command_channel();
  LogCapture log("zolv_desktop_lib::commands");
  auto send = [&](protocol::WireKind kind, commands::BodyMaker body) {
    return run([](ZolvState& s, protocol::WireKind k, commands::BodyMaker b) -> asio::awaitable<bool> {
      co_await commands::send_to_conversation_peer(s, "conv", k, b);
      co_return true;
    }(*state_, kind, std::move(body)));
  };

  send(protocol::WireKind::KIND_TYPING_STOPPED, {});  // network not started
  // Kind 13 is 0x0d, typing stopped. The log gives just the first 16 characters of the peer id.
  EXPECT_EQ(log.count("[ZOLV] Payload kind 13 not sent to " + peer.to_string().substr(0, 16) +
                      ": network not started"),
            1);

  {
    auto held = state_->node_commands.try_lock();
    **held = std::make_shared<zolv_network::NodeCommandSender>(sender);
  }
  // The text the body maker returns follows the kind byte directly; an empty maker, as in the next
  // line, leaves the kind byte alone.
  send(protocol::WireKind::KIND_READ_RECEIPT, [] { return std::string(R"({"message_ids":["m"],"timestamp":7})"); });
  send(protocol::WireKind::KIND_TYPING_STARTED, {});
  // An exception from the body maker does not reach the caller. The payload still goes out, with
  // the kind byte 0x10 and no body, as the last item expected below shows.
  send(protocol::WireKind::KIND_REACTION, []() -> std::string { throw std::runtime_error("writer failed"); });
  std::vector<std::string> got;
  while (auto command = receiver.try_receive()) {
    const auto* message = command->get_if<zolv_network::NodeCommand::SendMessage>();
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->peer, peer);
    got.emplace_back(message->data.begin(), message->data.end());
  }
  // The payloads come out in the order they were sent, and the one tried before the channel
  // existed is not among them: it was dropped, not kept for later.
  EXPECT_EQ(got, (std::vector<std::string>{"\x09{\"message_ids\":[\"m\"],\"timestamp\":7}", "\x0c", "\x10"}));

  receiver.close();  // the node task has ended
  // The sender is still in the state, so this failure shows up when sending and not as a missing
  // network; the two cases have different log lines.
  send(protocol::WireKind::KIND_TYPING_STARTED, {});
  EXPECT_EQ(log.count("[ZOLV] Payload kind 12 not sent to " + peer.to_string().substr(0, 16) +
                      ": the network node has stopped"),
            1);
}

}  // namespace
}  // namespace zolv_desktop_lib

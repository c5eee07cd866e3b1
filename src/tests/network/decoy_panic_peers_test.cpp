// What peers send to a profile that shows the decoy or has been through panic mode, between
// zolv-headless processes in a network namespace of the test's own, with the real keychain:
// nothing is both lost and acknowledged, and nothing brings a destroyed profile back.
#include <fstream>

#include "instance.hpp"
#include "zolv_desktop_lib/network.hpp"

namespace zolv_desktop_lib {
namespace {

using test::Instance;
using test::InstancesTest;
using test::json;
using namespace std::chrono_literals;
using protocol::WireKind;

constexpr std::string_view kRefused = "Message delivery response: accepted=false";

// Which received payloads are taken in each intake mode (the node answers the rest "not
// accepted", so their senders do not count them as delivered).
TEST(PeerIntake, WhatEachModeTakes) {
  using Mode = PeerIntake::Mode;
  struct Case {
    WireKind kind;
    bool out_of_sight;  // taken while the decoy is shown
  };
  const Case cases[] = {
      {WireKind::KIND_ENCRYPTED_TEXT, true},  {WireKind::KIND_FILE_METADATA, true},
      {WireKind::KIND_FILE_CHUNK, true},      {WireKind::KIND_DELETE_CONVERSATION, true},
      {WireKind::KIND_DELETE_MESSAGES, true}, {WireKind::KIND_HANDSHAKE_INIT, false},
      {WireKind::KIND_HANDSHAKE_ACK, false},  {WireKind::KIND_DELIVERY_ACK, false},
      {WireKind::KIND_READ_RECEIPT, false},   {WireKind::KIND_TYPING_STARTED, false},
      {WireKind::KIND_TYPING_STOPPED, false}, {WireKind::KIND_PRESENCE, false},
      {WireKind::KIND_REACTION, false},       {WireKind::KIND_SCREENSHOT_ALERT, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    const auto payload = protocol::build_payload(c.kind, std::string_view("{}"));
    EXPECT_TRUE(network::intake_accepts(Mode::Open, payload));
    EXPECT_EQ(network::intake_accepts(Mode::OutOfSight, payload), c.out_of_sight);
    EXPECT_FALSE(network::intake_accepts(Mode::Closed, payload));
  }
  const std::vector<uint8_t> empty, unknown = {15, '{', '}'};
  EXPECT_TRUE(network::intake_accepts(Mode::Open, unknown));  // warned about by the loop
  for (const auto* p : {&empty, &unknown}) {
    EXPECT_FALSE(network::intake_accepts(Mode::OutOfSight, *p));
    EXPECT_FALSE(network::intake_accepts(Mode::Closed, *p));
  }
}

class DecoyPanicPeers : public InstancesTest {
 protected:
  std::unique_ptr<Instance> start(const std::string& name) { return stored(name, {"--test-batching", "--test-kdf"}); }

  // B dials A; gives (A's conversation, B's conversation).
  static std::pair<std::string, std::string> meet(Instance& a, const std::string& a_addr, Instance& b) {
    EXPECT_TRUE(b.call("connect_to_peer", {{"addr", a_addr}}).contains("ok"));
    EXPECT_TRUE(a.wait_events("session-established", 1)) << a.stderr_text();
    EXPECT_TRUE(b.wait_events("session-established", 1)) << b.stderr_text();
    if (a.events("session-established").empty() || b.events("session-established").empty()) return {};
    return {a.events("session-established")[0]["conversation_id"], b.events("session-established")[0]["conversation_id"]};
  }

  // `from` sends `text`; `to` has received it. Gives the message's id.
  static std::string exchange(Instance& from, const std::string& conversation, Instance& to, const std::string& text) {
    const std::size_t before = to.events("message-received").size();
    const json sent = from.ok("send_message", {{"conversationId", conversation}, {"plaintext", text}});
    EXPECT_TRUE(to.wait_events("message-received", before + 1)) << to.stderr_text();
    return sent.value("id", "");
  }

  // Everything under `dir`, folders included.
  static std::vector<std::string> entries_under(const std::filesystem::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec); !ec && it != decltype(it)(); it.increment(ec)) {
      out.push_back(it->path().string());
    }
    return out;
  }
};

// Panic mode, with and without the decoy shown, then a contact's text and a stranger's first
// payload: the data folder stays gone, nothing is written under the data home, both senders are
// told "not accepted", and neither PIN opens from memory.
TEST_F(DecoyPanicPeers, AfterPanicNothingAPeerSendsIsKept) {
  for (const bool decoy : {false, true}) {
    SCOPED_TRACE(decoy ? "decoy shown" : "no decoy");
    const std::string tag = decoy ? "-decoy" : "-plain";
    auto a = start("a" + tag);
    auto b = start("b" + tag);
    b->ok("setup_pin", {{"pin", "2580"}});
    b->ok("setup_duress_pin", {{"duressPin", "1111"}});
    const std::string a_addr = a->start_and_address();
    const std::string b_addr = b->start_and_address();
    const auto [ca, cb] = meet(*a, a_addr, *b);
    ASSERT_FALSE(ca.empty());
    exchange(*a, ca, *b, "before");

    if (decoy) {
      EXPECT_EQ(b->ok("verify_pin", {{"pin", "1111"}}), "duress");
    }
    EXPECT_EQ(b->ok("activate_panic_mode"), json(nullptr));
    EXPECT_EQ(b->ok("is_decoy_active"), decoy);
    const auto b_home = root_ / ("b" + tag);
    const auto b_app = b_home / "org.zolv.desktop";
    EXPECT_FALSE(std::filesystem::exists(b_app));

    // A contact's text (in the decoy, a peer the shown profile does not know).
    const int refused_a = test::count_of(a->stderr_text(), std::string(kRefused));
    a->ok("send_message", {{"conversationId", ca}, {"plaintext", "after panic"}});
    EXPECT_TRUE(a->wait_until([&] { return test::count_of(a->stderr_text(), std::string(kRefused)) > refused_a; }))
        << a->stderr_text();

    // A stranger's first payload (its handshake, or its answer to B's).
    auto d = start("d" + tag);
    d->start_and_address();
    EXPECT_TRUE(d->call("connect_to_peer", {{"addr", b_addr}}).contains("ok"));
    EXPECT_TRUE(d->wait_log(std::string(kRefused), 60s)) << d->stderr_text();

    EXPECT_EQ(b->call("verify_pin", {{"pin", "2580"}}).value("err", ""), "Wrong PIN");
    EXPECT_EQ(b->call("verify_pin", {{"pin", "1111"}}).value("err", ""), "Wrong PIN");
    EXPECT_EQ(b->ok("is_pin_configured"), false);
    EXPECT_EQ(b->events("message-received").size(), 1u);

    EXPECT_EQ(b->finish(), 0);
    EXPECT_EQ(entries_under(b_home), std::vector<std::string>{});
    const std::string log = b->stderr_text();
    EXPECT_EQ(test::count_of(log, "Decrypted message"), 1) << log;
    EXPECT_EQ(test::count_of(log, "Decoy shown: cannot keep"), 0) << log;
  }
}

// While the decoy is shown, a file and a deletion reach the real vault (found after the next
// start) and a reaction is refused, so its sender is told it was not accepted: none is both lost
// and acknowledged, and the decoy shows none of them.
TEST_F(DecoyPanicPeers, WhatArrivesDuringTheDecoyIsKeptOrRefused) {
  auto a = start("a");
  auto b = start("b");
  b->ok("setup_pin", {{"pin", "2580"}});
  b->ok("setup_duress_pin", {{"duressPin", "1111"}});
  const std::string a_addr = a->start_and_address();
  b->start_and_address();
  const auto [ca, cb] = meet(*a, a_addr, *b);
  ASSERT_FALSE(ca.empty());
  exchange(*a, ca, *b, "keep");
  const std::string doomed = exchange(*a, ca, *b, "to delete");
  const std::string from_b = exchange(*b, cb, *a, "mine");

  EXPECT_EQ(b->ok("verify_pin", {{"pin", "1111"}}), "duress");

  // The reaction: refused, and the sender's node is told so.
  const int refused_before = test::count_of(a->stderr_text(), std::string(kRefused));
  a->ok("react_to_message", {{"messageId", from_b}, {"conversationId", ca}, {"emoji", "👍"}, {"remove", false}});
  ASSERT_TRUE(a->wait_until([&] { return test::count_of(a->stderr_text(), std::string(kRefused)) > refused_before; }))
      << a->stderr_text();

  // The file: kept out of sight.
  const auto source = root_ / "photo.bin";
  std::vector<char> bytes(300 * 1024);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
  std::ofstream(source, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  a->ok("send_file_message", {{"conversationId", ca}, {"filePath", source.string()}});
  ASSERT_TRUE(b->wait_log("File received from " + a->peer_id().substr(0, 16), 120s)) << b->stderr_text();

  // The deletion: applied out of sight.
  a->ok("delete_message_for_everyone", {{"messageId", doomed}, {"conversationId", ca}});
  ASSERT_TRUE(b->wait_log("deleted 1 messages")) << b->stderr_text();
  // Only the reaction was refused.
  EXPECT_EQ(test::count_of(a->stderr_text(), std::string(kRefused)), refused_before + 1);

  // The decoy shows none of it.
  EXPECT_EQ(b->events("message-received").size(), 2u);
  EXPECT_TRUE(b->events("messages-deleted").empty());
  EXPECT_TRUE(b->events("message-reaction").empty());
  for (const auto& c : b->ok("get_conversations")) EXPECT_NE(c["id"], cb) << c;
  EXPECT_EQ(b->finish(), 0);

  auto again = start("b");
  const json messages = again->ok("get_messages", {{"conversationId", cb}});
  std::vector<std::string> texts;
  std::optional<json> file;
  for (const auto& m : messages) {
    texts.push_back(m["text"]);
    if (m.contains("attachment_name") && m["attachment_name"] == "photo.bin") file = m;
  }
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "keep"), 1) << messages.dump();
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "to delete"), 0) << messages.dump();
  ASSERT_TRUE(file.has_value()) << messages.dump();
  std::ifstream in((*file)["attachment_path"].get<std::string>(), std::ios::binary);
  EXPECT_EQ(std::vector<char>(std::istreambuf_iterator<char>(in), {}), bytes);
}

}  // namespace
}  // namespace zolv_desktop_lib

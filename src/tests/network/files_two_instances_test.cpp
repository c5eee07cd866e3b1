// Files, reactions and deletions between two zolv-headless processes in a network namespace of the
// test's own: files arrive whole (checked with the b3sum and sha256sum tools where present), also
// over a lossy link, and a receiver killed mid-transfer keeps no partial file.
#include <cstdio>
#include <fstream>

#include <zolv_crypto/hex.hpp>
#include <zolv_crypto/primitives.hpp>
#include <zolv_files/chunk.hpp>

#include "instance.hpp"

namespace zolv_desktop_lib {
namespace {

using test::Instance;
using test::InstancesTest;
using test::json;
using test::LossyRelay;
using namespace std::chrono_literals;

// Runs pairs of headless processes and checks from outside, through their commands, events, logs
// and media folders, what files, reactions and deletions leave behind on each side. Each test
// starts both instances, has one dial the other through `meet`, and from then on uses each side's
// own conversation id for that side's commands and expected events, while message ids are shared
// between them. Files are built from seeded bytes, written under `root_`, sent by path, and
// compared with the path the receiver reports.
std::vector<uint8_t> pattern(std::size_t n, uint32_t seed) {
  std::vector<uint8_t> out(n);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    // These shifts never turn a nonzero state into zero, but a zero state would stay zero and fill
    // the file with zeros. The seeds used here (1, 2, 3, 7 and 20) all start nonzero.
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  return out;
}

// The stream closes when the function returns, so the bytes are flushed before a caller hands the
// path to another process.
void write(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The first word a command prints for `path` ("" when the tool is missing).
std::string tool_digest(const std::string& tool, const std::filesystem::path& path) {
  // The shell's exit status tells whether the tool exists; its output is discarded to keep the
  // test log readable.
  if (std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) != 0) return "";
  FILE* p = ::popen((tool + " '" + path.string() + "'").c_str(), "r");
  if (p == nullptr) return "";
  char buf[256] = {};
  const bool got = std::fgets(buf, sizeof buf, p) != nullptr;
  ::pclose(p);
  if (!got) return "";
  std::string line(buf);
  // The digest is followed by a space and the path. The path has to go, since the two files
  // compared have different ones.
  return line.substr(0, line.find(' '));
}

// Both files hash alike under both tools (each check skipped where its tool is missing), and
// their bytes are equal.
void expect_same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  // A missing tool gives "" for both files, which compares equal, so the check passes without it.
  for (const std::string tool : {"b3sum", "sha256sum"}) {
    const std::string da = tool_digest(tool, a);
    EXPECT_EQ(da, tool_digest(tool, b)) << tool;
  }
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  // Both ends are passed, so a file that is only a prefix of the other fails too.
  EXPECT_TRUE(std::equal(std::istreambuf_iterator<char>(fa), {}, std::istreambuf_iterator<char>(fb), {}));
}

std::vector<std::string> media_files(const std::filesystem::path& data_home) {
  std::vector<std::string> out;
  const auto dir = data_home / "org.zolv.desktop" / "media";
  // Iterating a folder that does not exist would throw; an instance that has stored no media
  // counts as having no files.
  if (!std::filesystem::exists(dir)) return out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

class FilesTwoInstances : public InstancesTest {
 protected:
  // B connects to A; gives (A's conversation, B's conversation).
  static std::pair<std::string, std::string> meet(Instance& a, Instance& b, const std::string& address,
                                                  std::chrono::seconds timeout = 60s) {
    // EXPECT rather than ASSERT, because gtest's ASSERT macros need a function returning void.
    // Callers must therefore check the returned ids themselves.
    EXPECT_TRUE(b.call("connect_to_peer", {{"addr", address}}).contains("ok"));
    EXPECT_TRUE(a.wait_events("session-established", 1, timeout)) << a.stderr_text();
    EXPECT_TRUE(b.wait_events("session-established", 1, timeout)) << b.stderr_text();
    // Guards the `[0]` below after a timeout; the empty pair makes the caller's ASSERT_FALSE stop
    // the test.
    if (a.events("session-established").empty() || b.events("session-established").empty()) return {};
    return {a.events("session-established")[0]["conversation_id"], b.events("session-established")[0]["conversation_id"]};
  }
};

TEST_F(FilesTwoInstances, FilesArriveWholeAsOneMessageEach) {
  Instance a(root_ / "a", {"--memory-keychain", "--test-batching"}, {{"ZOLV_LOG", "info"}});
  Instance b(root_ / "b", {"--memory-keychain", "--test-batching"}, {{"ZOLV_LOG", "info"}});
  const std::string a_addr = a.start_and_address();
  b.start_and_address();
  auto [ca, cb] = meet(a, b, a_addr);
  ASSERT_FALSE(ca.empty());

  // Besides a large file, the sizes cover a single byte and a file that exactly fills one chunk,
  // where an off-by-one in chunking would show.
  const std::vector<std::pair<std::string, std::size_t>> files = {
      {"five.bin", 5 * 1024 * 1024}, {"one-byte.txt", 1}, {"one-chunk.dat", zolv_files::kChunkSize}};
  for (std::size_t k = 0; k < files.size(); ++k) {
    SCOPED_TRACE(files[k].first);
    const auto source = root_ / files[k].first;
    write(source, pattern(files[k].second, static_cast<uint32_t>(k + 1)));
    const json sent = a.ok("send_file_message", {{"conversationId", ca}, {"filePath", source.string()}});
    EXPECT_EQ(sent["status"], "sent");
    // Events accumulate over the loop: for the third file k is 2, so this waits for three events
    // and reads index 2.
    ASSERT_TRUE(b.wait_events("message-received", k + 1, 120s)) << b.stderr_text();
    const json event = b.events("message-received")[k];
    // Comparing the dumped text of ordered JSON also fixes the order of the keys and rules out
    // extra ones.
    EXPECT_EQ(event.dump(), json({{"conversation_id", cb}, {"from", a.peer_id()}, {"type", "file"}}).dump());
    const json got = b.ok("get_messages", {{"conversationId", cb}}).back();
    EXPECT_EQ(got["attachment_name"], files[k].first);
    EXPECT_EQ(got["encrypted_size"], files[k].second);
    expect_same_file(source, got["attachment_path"].get<std::string>());
  }
  EXPECT_EQ(b.ok("get_messages", {{"conversationId", cb}}).size(), files.size());
  EXPECT_EQ(a.finish(), 0);
  EXPECT_EQ(b.finish(), 0);
  // Counted again after B has exited, so a duplicate that arrived after the waits above is caught.
  EXPECT_EQ(b.events("message-received").size(), files.size());  // one event a file
}

TEST_F(FilesTwoInstances, ReactionsDeletionsAndViewOnce) {
  Instance a(root_ / "a", {"--memory-keychain", "--test-batching"}, {{"ZOLV_LOG", "info"}});
  Instance b(root_ / "b", {"--memory-keychain", "--test-batching"}, {{"ZOLV_LOG", "info"}});
  const std::string a_addr = a.start_and_address();
  b.start_and_address();
  auto [ca, cb] = meet(a, b, a_addr);
  ASSERT_FALSE(ca.empty());
  const std::string from_a = a.ok("send_message", {{"conversationId", ca}, {"plaintext", "one"}})["id"];
  const std::string from_b = b.ok("send_message", {{"conversationId", cb}, {"plaintext", "two"}})["id"];
  // Both messages must have arrived before either side reacts, since each reaction names a message
  // the other side wrote.
  ASSERT_TRUE(b.wait_events("message-received", 1));
  ASSERT_TRUE(a.wait_events("message-received", 1));

  // Reactions both ways.
  a.ok("react_to_message", {{"messageId", from_b}, {"conversationId", ca}, {"emoji", "👍"}, {"remove", false}});
  b.ok("react_to_message", {{"messageId", from_a}, {"conversationId", cb}, {"emoji", "❤️"}, {"remove", false}});
  ASSERT_TRUE(b.wait_events("message-reaction", 1));
  ASSERT_TRUE(a.wait_events("message-reaction", 1));
  EXPECT_EQ(b.events("message-reaction")[0].dump(),
            json({{"conversation_id", cb}, {"emoji", "👍"}, {"message_id", from_b}}).dump());
  EXPECT_EQ(a.events("message-reaction")[0].dump(),
            json({{"conversation_id", ca}, {"emoji", "❤️"}, {"message_id", from_a}}).dump());
  const json at_b = b.ok("get_messages", {{"conversationId", cb}});
  ASSERT_EQ(at_b.size(), 2u);
  for (const auto& m : at_b) {
    // A reacted to B's message, so B sees that one as not its own; B reacted to A's message
    // itself, hence `is_mine` is true there.
    EXPECT_EQ(m["reactions"].dump(), m["id"] == from_b ? R"([{"emoji":"👍","count":1,"is_mine":false}])"
                                                       : R"([{"emoji":"❤️","count":1,"is_mine":true}])");
  }

  // The ordinary message is not view-once (nothing makes one).
  EXPECT_EQ(a.call("mark_view_once_viewed", {{"messageId", from_a}})["err"], "Message is not view-once");

  // Deletion here only, then for everyone, each way.
  a.ok("delete_message_for_me", {{"messageId", from_b}, {"conversationId", ca}});
  // A has already removed this message locally, yet B's deletion must still raise the event at A,
  // with A's conversation id.
  b.ok("delete_message_for_everyone", {{"messageId", from_b}, {"conversationId", cb}});
  ASSERT_TRUE(a.wait_events("messages-deleted", 1));
  EXPECT_EQ(a.events("messages-deleted")[0].dump(),
            json({{"conversation_id", ca}, {"deleted_conversation", false}, {"message_ids", {from_b}}}).dump());
  a.ok("delete_message_for_everyone", {{"messageId", from_a}, {"conversationId", ca}});
  ASSERT_TRUE(b.wait_events("messages-deleted", 1));
  // A lost `from_b` through its own local deletion and `from_a` through the one for everyone; B
  // lost both through deletions for everyone.
  EXPECT_TRUE(a.ok("get_messages", {{"conversationId", ca}}).empty());
  EXPECT_TRUE(b.ok("get_messages", {{"conversationId", cb}}).empty());
  EXPECT_EQ(a.finish(), 0);
  EXPECT_EQ(b.finish(), 0);
}

TEST_F(FilesTwoInstances, ReceiverKilledMidTransferKeepsNoPartialFile) {
  Instance a(root_ / "a", {"--memory-keychain"}, {{"ZOLV_LOG", "info"}});
  // Held by pointer so that a second process can later take its place on the same data folder.
  auto b = std::make_unique<Instance>(root_ / "b", std::vector<std::string>{"--memory-keychain"},
                                      std::map<std::string, std::string>{{"ZOLV_LOG", "info"}});
  const std::string a_addr = a.start_and_address();
  b->start_and_address();
  auto [ca, cb] = meet(a, *b, a_addr);
  ASSERT_FALSE(ca.empty());
  const auto source = root_ / "big.bin";
  write(source, pattern(20 * zolv_files::kChunkSize, 7));
  // `send` only returns a call number, leaving the test free to kill B during the transfer; the
  // answer is collected afterwards.
  const int call = a.send("send_file_message", {{"conversationId", ca}, {"filePath", source.string()}});
  // The file is 20 chunks long, so at this log line most of it is still to come. The line is
  // awaited in B's log, which runs at info level.
  ASSERT_TRUE(b->wait_log("[ZOLV] Received file chunk 3/?", 120s)) << b->stderr_text();
  b->kill_hard();
  // The sender's call must still end with success, although its receiver is gone.
  EXPECT_TRUE(a.answer(call, 120s).contains("ok"));
  // The file is written as it arrives, under a temporary name only: nothing looks like a file.
  for (const auto& name : media_files(root_ / "b")) {
    // Passes for an empty folder as well, as the kill may strike before anything was written.
    EXPECT_TRUE(name.starts_with(".") && name.find(".tmp-") != std::string::npos) << name;
  }

  // A write the kill cut short leaves a temporary file; the next start removes it.
  const auto media = root_ / "b" / "org.zolv.desktop" / "media";
  // The folder may not exist yet, for the same reason; if it does, this changes nothing.
  std::filesystem::create_directories(media);
  // Planted by hand, so the clean-up is tested whatever the kill happened to leave.
  std::ofstream(media / ".0123.bin.tmp-AbCdEf") << "partial";
  b = std::make_unique<Instance>(root_ / "b", std::vector<std::string>{"--memory-keychain"},
                                 std::map<std::string, std::string>{{"ZOLV_LOG", "info"}});
  b->start_and_address();
  EXPECT_TRUE(media_files(root_ / "b").empty());
  EXPECT_EQ(b->finish(), 0);
}

TEST_F(FilesTwoInstances, TwentyMebibytesOverALossyLink) {
  Instance a(root_ / "a", {"--memory-keychain"}, {{"ZOLV_LOG", "info"}});  // shipped batching settings
  Instance b(root_ / "b", {"--memory-keychain"}, {{"ZOLV_LOG", "info"}});
  const std::string a_addr = a.start_and_address();
  b.start_and_address();
  // In each direction a tenth of the datagrams is dropped, and about one in twenty of the rest is
  // held back to arrive out of order.
  LossyRelay relay(test::udp_port(a_addr), 0.10, 0.05, 20261217);
  // The port is the relay's but the peer id is A's, so B dials the relay while still expecting to
  // reach A.
  const std::string via_relay = "/ip4/127.0.0.1/udp/" + std::to_string(relay.port()) + "/quic-v1/p2p/" + a.peer_id();
  auto [ca, cb] = meet(a, b, via_relay, 120s);
  ASSERT_FALSE(ca.empty());
  const auto source = root_ / "twenty.bin";
  write(source, pattern(20 * 1024 * 1024, 20));
  // Here the dialling side sends, the reverse of the other file tests, so the bulk of the data
  // travels towards the relay's upstream.
  const int call = b.send("send_file_message", {{"conversationId", cb}, {"filePath", source.string()}});
  ASSERT_TRUE(a.wait_events("message-received", 1, 600s)) << a.stderr_text();
  EXPECT_TRUE(b.answer(call, 60s).contains("ok"));
  const json got = a.ok("get_messages", {{"conversationId", ca}});
  ASSERT_EQ(got.size(), 1u);
  expect_same_file(source, got[0]["attachment_path"].get<std::string>());
  // Without a single loss the transfer would prove nothing about lossy links.
  EXPECT_GT(relay.dropped(), 0u);
  EXPECT_EQ(a.finish(), 0);
  EXPECT_EQ(b.finish(), 0);
}

}  // namespace
}  // namespace zolv_desktop_lib

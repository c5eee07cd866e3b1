// Files, deletions and reactions between network loops over the test's wire: files put back
// together per transfer and checked, everything a peer sends bounded, and changes confined to the
// conversation of the peer that asks for them.
#include <signal.h>
#include <sodium.h>
#include <sys/resource.h>

#include <fstream>

#include <zolv_crypto/hex.hpp>
#include <zolv_crypto/primitives.hpp>
#include <zolv_files/chunk.hpp>

#include "loop_fixture.hpp"
#include "zolv_desktop_lib/protocol.hpp"

namespace zolv_desktop_lib {
namespace {

using namespace std::chrono_literals;
using test::LoopTest;
using json = nlohmann::ordered_json;
using protocol::WireKind;

// The encoded length libsodium reports includes the terminating NUL, which `sodium_bin2base64`
// writes too, so the last character is dropped. One input byte gives a length of 5 and a string of
// 4 characters.
std::string base64(std::span<const uint8_t> bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();
  return out;
}

// Content that depends only on position and seed, so what arrives can be compared byte for byte
// with what was made. The cast wraps modulo 256: with seed 5, i = 2 gives 262 + 5 + 0 = 267,
// stored as 11.
std::vector<uint8_t> pattern(std::size_t n, uint8_t seed) {
  std::vector<uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i * 131 + seed + (i >> 9));
  return out;
}

// The records a sender makes for `bytes`, with the test free to damage them.
struct Records {
  // Both members are open to change after construction. The payload methods serialize them at the
  // moment of the call, so a test must do its damage before it asks for the payload.
  protocol::FileMetadata metadata;
  std::vector<protocol::FileChunk> chunks;

  // Splits the bytes with the same `chunk_file` the library offers and copies its size, count and
  // hashes, so an untouched object describes a valid transfer. The MIME type is fixed at
  // image/png, whatever the name; a test that needs another one overwrites it.
  Records(const std::string& id, const std::string& name, const std::vector<uint8_t>& bytes) {
    const auto c = zolv_files::chunk_file(bytes);
    metadata = {id, name, "image/png", c.total_size, static_cast<uint32_t>(c.chunks.size()),
                zolv_crypto::hex_encode(c.sha256)};
    for (std::size_t i = 0; i < c.chunks.size(); ++i) {
      // Each chunk carries its own hash beside its data, so damage to one chunk can be told apart
      // from a wrong hash of the whole file, which travels in the metadata.
      chunks.push_back({id, c.chunks[i].index, zolv_crypto::hex_encode(c.chunks[i].hash), base64(c.chunk_data[i])});
    }
  }
  std::vector<uint8_t> meta_payload() const {
    return protocol::build_payload(WireKind::KIND_FILE_METADATA, std::string_view(protocol::write_file_metadata(metadata)));
  }
  // `i` is the position in `chunks`, not the index sent: after `chunks[1].chunk_index = 2`,
  // `chunk_payload(1)` yields a record that claims index 2.
  std::vector<uint8_t> chunk_payload(std::size_t i) const {
    return protocol::build_payload(WireKind::KIND_FILE_CHUNK, std::string_view(protocol::write_file_chunk(chunks[i])));
  }
};

// Files larger than `bytes` cannot be written while this lives (writes fail with EFBIG, as on a
// full disk): the process-wide limit, with the signal that would end the process ignored.
class FileSizeLimit {
 public:
  // The old limit and handler are saved first, for the destructor to put back. The signal is
  // ignored before the limit drops, since the default action of SIGXFSZ ends the process at the
  // first write over the limit.
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    old_signal_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = old_;
    // Only the soft limit is lowered. The hard limit keeps its value, so the process can raise the
    // soft one again without privileges.
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  // Reverse order of the constructor: the limit goes up while SIGXFSZ is still ignored, so a write
  // on another thread cannot meet the low limit with the default action restored.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_signal_);
  }
  // A copy would restore the old limit when it died, while the first object still counted on the
  // low one.
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit old_{};
  sighandler_t old_signal_ = SIG_DFL;
};

class FilesLoopTest : public LoopTest {
 protected:
  // Connects two peers and waits until both sides hold a conversation and have announced a
  // session. Returns a's id for the conversation, then b's; the two are used separately, each with
  // its own peer. When a peer has met others before, its event count is already satisfied, and the
  // conversation checks do the waiting. A timeout fails the test but still returns, possibly with
  // empty ids.
  std::pair<std::string, std::string> handshake(int a = 0, int b = 1) {
    connect_both(a, b);
    EXPECT_TRUE(wait_for([&] {
      return conversation_of(a, b).size() > 0 && conversation_of(b, a).size() > 0 &&
             events(b, "session-established").size() >= 1 && events(a, "session-established").size() >= 1;
    }));
    return {conversation_of(a, b), conversation_of(b, a)};
  }
  // Counts the direct entries of the media cache, whole or partial, which is how the tests notice
  // leftovers. A folder that was never created counts as 0, because a directory iterator on a
  // missing path would throw.
  std::size_t media_files() {
    const auto dir = app_dir() / "media";
    if (!std::filesystem::exists(dir)) return 0;
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
  }
  // A file that cannot be opened reads as empty, so comparing it with non-empty content fails
  // instead of passing unnoticed.
  static std::vector<uint8_t> read(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
  }
};

TEST_F(FilesLoopTest, SentFileArrivesWholeAsOneMessage) {
  add_peer();
  add_peer();
  auto [c0, c1] = handshake();
  // Sizes around the chunk size: one byte, exactly one chunk, one byte more, several chunks.
  const std::vector<std::size_t> sizes = {1, zolv_files::kChunkSize, zolv_files::kChunkSize + 1,
                                          3 * zolv_files::kChunkSize + 77};
  // One session carries all sizes, so events and messages add up: after round k there must be k +
  // 1 of each. With chunks of 524288 bytes the four sizes make 1, 1, 2 and 4 chunks.
  for (std::size_t k = 0; k < sizes.size(); ++k) {
    SCOPED_TRACE(sizes[k]);
    const auto content = pattern(sizes[k], static_cast<uint8_t>(k));
    const auto path = dir_ / ("file" + std::to_string(k) + ".dat");
    {
      // The inner scope closes the stream, which flushes it, before `send_file_message` is given
      // the path.
      std::ofstream f(path, std::ios::binary);
      f.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
    }
    auto sent = sync(peers_[0].state->send_file_message(c0, path.string()));
    ASSERT_TRUE(sent.has_value()) << sent.error();
    ASSERT_TRUE(wait_for([&] { return events(1, "message-received").size() == k + 1; }));
    const auto got = messages(1, c1);
    ASSERT_EQ(got.size(), k + 1);
    const Message& m = got.back();
    EXPECT_EQ(m.text, fmt::format("File received ({} bytes)", content.size()));
    EXPECT_EQ(m.attachment_name, path.filename().string());
    EXPECT_EQ(m.attachment_mime, "application/octet-stream");
    // Despite the field's name, the expected value is the plain content size.
    EXPECT_EQ(m.encrypted_size, content.size());
    ASSERT_TRUE(m.attachment_path);
    EXPECT_TRUE(m.attachment_path->ends_with(".dat"));
    EXPECT_EQ(read(*m.attachment_path), content);
    // Comparing dumps of an ordered json object pins the order of the keys as well as their
    // values.
    EXPECT_EQ(events(1, "message-received").back().payload.dump(),
              json({{"conversation_id", c1}, {"from", peers_[0].text}, {"type", "file"}}).dump());
  }
  // Waiting for the last event would not reveal a duplicate arriving after it, so the loops are
  // left to settle before the total is checked. A finished transfer must also have given back its
  // slot and its buffered bytes.
  settle();
  EXPECT_EQ(events(1, "message-received").size(), sizes.size());
  EXPECT_EQ(peers_[1].loop->file_transfers().transfers(), 0u);
  EXPECT_EQ(peers_[1].loop->file_transfers().buffered_bytes(), 0u);
}

// Peers of the earlier version read exactly these records: metadata first, then the chunks by
// rising index, each byte for byte as the earlier sender wrote it.
TEST_F(FilesLoopTest, SentRecordsAreTheOnesEarlierSendersMade) {
  add_peer();
  add_peer();
  auto [c0, c1] = handshake();
  const auto content = pattern(3 * zolv_files::kChunkSize + 77, 5);
  const auto path = dir_ / "records.bin";
  {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
  }
  auto answer = sync(peers_[0].state->send_file_message(c0, path.string()));
  ASSERT_TRUE(answer.has_value()) << answer.error();
  ASSERT_TRUE(wait_for([&] { return events(1, "message-received").size() == 1; }));
  std::vector<std::vector<uint8_t>> records;
  // The first payload byte is the wire kind; 6 and 7 are the metadata and chunk records compared
  // below. Handshakes and other traffic are left out by this filter.
  for (const auto& c : sent(0)) {
    if (c.to && !c.payload.empty() && (c.payload[0] == 6 || c.payload[0] == 7)) records.push_back(c.payload);
  }
  // One metadata record plus four chunks: three full ones and a last one of 77 bytes.
  ASSERT_EQ(records.size(), 5u);
  auto metadata = protocol::read_file_metadata(std::span<const uint8_t>(records[0]).subspan(1));
  ASSERT_TRUE(metadata.has_value());
  // The transfer id is chosen by the sender, so it is read from the captured metadata. The rest of
  // the expected records is rebuilt from the content alone.
  Records expected(metadata->transfer_id, "records.bin", content);
  expected.metadata.mime_type = "application/octet-stream";
  EXPECT_EQ(records[0], expected.meta_payload());
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(records[i + 1], expected.chunk_payload(i)) << "chunk " << i;
  // The sender's own message must also point to a readable, identical file.
  EXPECT_EQ(read(*answer->attachment_path), content);
}

TEST_F(FilesLoopTest, ChunksInAnyOrderAndBeforeTheirMetadata) {
  add_peer();
  add_peer();
  auto [c0, c1] = handshake();
  // From here on the test hands records to peer 1 itself through `receive`, which lets it choose
  // their order and content.
  wire_on = false;
  const auto content = pattern(2 * zolv_files::kChunkSize + 5, 9);
  // Three chunks: two full and one of 5 bytes. The name mixes parent folders, two control
  // characters and an upper-case extension; the stored name must come out as passwd.PNG.
  const Records r("t-1", "../../etc/pass\x01wd\x7f.PNG", content);
  const auto& from = peers_[0].id;
  // The arrival order is 2, 0, 0 again, metadata, 1. The file completes on chunk 1, so completion
  // depends on every chunk being present, not on the highest index arriving or on metadata coming
  // first.
  receive(1, from, r.chunk_payload(2));
  receive(1, from, r.chunk_payload(0));
  receive(1, from, r.chunk_payload(0));  // a repeat is refused, the transfer goes on
  receive(1, from, r.meta_payload());
  receive(1, from, r.chunk_payload(1));
  ASSERT_TRUE(wait_for([&] { return events(1, "message-received").size() == 1; }));
  const auto got = messages(1, c1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].attachment_name, "passwd.PNG");  // base name, control characters gone
  EXPECT_EQ(got[0].attachment_mime, "image/png");
  EXPECT_TRUE(got[0].attachment_path->ends_with(".PNG"));
  EXPECT_EQ(read(*got[0].attachment_path), content);
  EXPECT_EQ(network_log().count("[ZOLV] File chunk from " + peers_[0].text.substr(0, 16) + " refused: chunk 0 repeated"), 1);
  // The name is logged escaped, never as the peer wrote it.
  EXPECT_EQ(network_log().count("File transfer starting: ../../etc/pass\\x01wd\\x7f.PNG ("), 1);
  EXPECT_EQ(network_log().count("pass\x01"), 0);
}

TEST_F(FilesLoopTest, BadTransfersAreRefusedAndNothingIsStored) {
  add_peer();
  add_peer();
  handshake();
  wire_on = false;
  const auto& from = peers_[0].id;
  const std::string who = peers_[0].text.substr(0, 16);
  const auto content = pattern(zolv_files::kChunkSize + 10, 3);

  // The cases run one after another against the same receiver and the same log. Each therefore
  // uses its own transfer id and expects a different log text, so that a count of 1 belongs to
  // that case alone.
  struct Case {
    std::string name;
    std::function<void()> send;
    std::string log;
  };
  const std::vector<Case> cases = {
      {"wrong chunk hash",
       [&] {
         Records r("bad-hash", "a.bin", content);
         // Still 64 hex digits, the length of a 32-byte hash, so the mismatch is what gets
         // reported. Chunk 0 is valid and comes first, so the refusal has to discard data already
         // taken.
         r.chunks[1].chunk_hash = std::string(64, '0');
         receive(1, from, r.meta_payload());
         receive(1, from, r.chunk_payload(0));
         receive(1, from, r.chunk_payload(1));
       },
       "[ZOLV] File chunk from " + who + " refused: chunk 1 hash mismatch"},
      {"index beyond the count",
       [&] {
         Records r("bad-index", "a.bin", content);
         // The file has two chunks, indices 0 and 1, so 2 is the first index out of range. The
         // valid chunk 0 sent afterwards must not bring the transfer back.
         r.chunks[1].chunk_index = 2;
         receive(1, from, r.meta_payload());
         receive(1, from, r.chunk_payload(1));
         receive(1, from, r.chunk_payload(0));
       },
       "[ZOLV] File chunk from " + who + " refused: chunk index 2 beyond the count 2"},
      {"whole-file hash wrong",
       [&] {
         Records r("bad-file-hash", "a.bin", content);
         // Both chunks pass their own hash checks, so the fault shows only once the file is
         // complete. That is why the expected line speaks of a refused chunk rather than a refused
         // transfer.
         r.metadata.file_hash = std::string(64, 'a');
         receive(1, from, r.meta_payload());
         receive(1, from, r.chunk_payload(0));
         receive(1, from, r.chunk_payload(1));
       },
       "[ZOLV] File chunk from " + who + " refused: file hash mismatch"},
      {"size over the limit",
       [&] {
         Records r("too-big", "a.bin", content);
         r.metadata.total_size = zolv_files::kMaxFileSize + 1;
         // 104857601 bytes need 201 chunks of 524288 bytes, so the count agrees with the size and
         // only the size limit can refuse this metadata.
         r.metadata.chunk_count = 201;
         receive(1, from, r.meta_payload());
         receive(1, from, r.chunk_payload(0));
       },
       "[ZOLV] File transfer from " + who + " refused: size 104857601 is over the 104857600 byte limit"},
      {"count that does not fit the size",
       [&] {
         Records r("bad-count", "a.bin", content);
         // 524298 bytes are one full chunk and 10 bytes more, which takes two chunks.
         r.metadata.chunk_count = 1;
         receive(1, from, r.meta_payload());
       },
       "[ZOLV] File transfer from " + who + " refused: 1 chunks do not fit 524298 bytes"},
      {"metadata from a peer without a conversation",
       [&] {
         const auto stranger = zolv_p2p::PeerId::random();
         Records r("stranger", "a.bin", content);
         receive(1, stranger, r.meta_payload());
         receive(1, stranger, r.chunk_payload(0));
         receive(1, stranger, r.chunk_payload(1));
       },
       "ignored: no conversation with this peer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.send();
    // Most of these checks expect that something did not happen, so there is no event to wait for;
    // the loop must have worked through the records first.
    settle();
    EXPECT_EQ(network_log().count(c.log), 1) << c.log;
    EXPECT_TRUE(events(1, "message-received").empty());
    EXPECT_EQ(media_files(), 0u);
    EXPECT_EQ(peers_[1].loop->file_transfers().transfers(), 0u);
  }
}

// A write that fails (a full disk) ends the transfer: the error is logged or answered, nothing
// partial stays in the media cache, and the rest of the transfer is refused.
TEST_F(FilesLoopTest, FailedWritesLeaveNothingBehind) {
  add_peer();
  add_peer();
  auto [c0, c1] = handshake();
  const std::string who = peers_[0].text.substr(0, 16);
  const auto content = pattern(2 * zolv_files::kChunkSize + 5, 6);
  // Written before any limit is in force: at 1048581 bytes this source file would itself exceed
  // the 300 KiB allowed later.
  const auto path = dir_ / "big.bin";
  {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
  }
  {
    SCOPED_TRACE("receiving");
    wire_on = false;
    const Records r("full", "a.bin", content);
    {
      // 307200 bytes is less than one full chunk of 524288, so storing chunk 0 already fails.
      FileSizeLimit limit(300 * 1024);
      receive(1, peers_[0].id, r.meta_payload());
      receive(1, peers_[0].id, r.chunk_payload(0));
      // The wait belongs inside the limit's scope. The write happens on the loop's side, and
      // lifting the limit before the failure is logged could let it succeed.
      ASSERT_TRUE(wait_for([&] {
        return network_log().count("[ZOLV] File from " + who + " not stored: write to media cache: File too large") == 1;
      }));
    }
    // The limit is gone by now, so these two chunks are refused because the failed transfer is
    // remembered, not because of another failed write.
    receive(1, peers_[0].id, r.chunk_payload(1));
    receive(1, peers_[0].id, r.chunk_payload(2));
    settle();
    EXPECT_EQ(network_log().count("[ZOLV] File chunk from " + who + " refused: transfer was refused earlier"), 2);
    EXPECT_TRUE(events(1, "message-received").empty());
    EXPECT_EQ(media_files(), 0u);
    EXPECT_EQ(peers_[1].loop->file_transfers().transfers(), 0u);
    EXPECT_EQ(peers_[1].loop->file_transfers().buffered_bytes(), 0u);
  }
  {
    SCOPED_TRACE("sending");
    wire_on = true;
    std::expected<Message, std::string> sent;
    {
      FileSizeLimit limit(300 * 1024);
      // `sync` waits for the answer while the limit still holds, so the whole attempt to cache the
      // file runs under it.
      sent = sync(peers_[0].state->send_file_message(c0, path.string()));
    }
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error(), "Cache store failed: write to media cache: File too large");
    // The sender must not keep a message for a file it could not store.
    EXPECT_TRUE(messages(0, c0).empty());
    settle();
    EXPECT_EQ(media_files(), 0u);
  }
}

TEST_F(FilesLoopTest, TransfersAreBoundedAndDroppedWhenIdle) {
  add_peer();
  add_peer();
  handshake();
  wire_on = false;
  const auto& from = peers_[0].id;
  const std::string who = peers_[0].text.substr(0, 16);
  const auto content = pattern(zolv_files::kChunkSize + 1, 1);
  // Every file has two chunks and only chunk 0 is sent, so each accepted transfer stays open. The
  // first four fill the peer's allowance and the fifth is refused.
  for (int i = 0; i < 5; ++i) {
    Records r("t" + std::to_string(i), "a.bin", content);
    receive(1, from, r.meta_payload());
    receive(1, from, r.chunk_payload(0));
  }
  settle();
  EXPECT_EQ(network_log().count("[ZOLV] File transfer from " + who + " refused: 4 transfers from this peer already in progress"), 1);
  EXPECT_EQ(peers_[1].loop->file_transfers().transfers(), 4u);
  // Four chunks of 524288 bytes, 2097152 in all; the refused fifth transfer must not add its
  // chunk.
  EXPECT_EQ(peers_[1].loop->file_transfers().buffered_bytes(), 4 * zolv_files::kChunkSize);

  // Transfers without progress go after 120 s.
  advance(100s);
  EXPECT_TRUE(wait_for([&] { return peers_[1].loop->file_transfers().transfers() == 4u; }));
  // 121 s without progress in total, just past the limit; at 100 s all four were still expected to
  // be there.
  advance(21s);
  // The tick logs each drop after taking them all out; once the lines are there it is done.
  EXPECT_TRUE(wait_for([&] {
    return network_log().count("[ZOLV] File transfer from " + who + " dropped: no progress for 120 s") == 4;
  }));
  settle();
  EXPECT_EQ(peers_[1].loop->file_transfers().transfers(), 0u);
  EXPECT_EQ(peers_[1].loop->file_transfers().buffered_bytes(), 0u);

  // Chunks whose metadata never comes wait 30 s.
  Records early("early", "a.bin", content);
  // A chunk without metadata takes up a transfer as well, so it needs a deadline of its own,
  // shorter than the one for a transfer under way.
  receive(1, from, early.chunk_payload(1));
  settle();
  EXPECT_EQ(peers_[1].loop->file_transfers().transfers(), 1u);
  advance(31s);
  EXPECT_TRUE(wait_for([&] {
    return network_log().count("[ZOLV] File transfer from " + who + " dropped: no metadata within 30 s") == 1;
  }));
  settle();
  EXPECT_EQ(peers_[1].loop->file_transfers().transfers(), 0u);
  EXPECT_EQ(media_files(), 0u);
}

TEST_F(FilesLoopTest, StrangersCannotTakeTheSlotsOfContacts) {
  // 0 receives; 1 is a contact (0 has written to it); 2 to 5 are peers whose handshakes alone made
  // their conversations.
  for (int i = 0; i < 6; ++i) add_peer();
  auto [c0, c1] = handshake(0, 1);
  // Peer 0 must be the one writing: its own message is what makes peer 1 a contact, which a
  // handshake alone does not do.
  auto hello = sync(peers_[0].state->send_network_message(c0, "hello"));
  ASSERT_TRUE(hello.has_value());
  ASSERT_TRUE(wait_for([&] { return messages(1, c1).size() == 1; }));
  for (int i = 2; i < 6; ++i) handshake(0, i);
  wire_on = false;
  const auto content = pattern(zolv_files::kChunkSize + 1, 4);
  for (int i = 2; i < 6; ++i) {
    // Sixteen offers from four peers, none of which exceeds the allowance for a single peer. Only
    // the share common to all strangers can hold the total down. Metadata alone is enough to
    // occupy a slot.
    for (int t = 0; t < 4; ++t) receive(0, peers_[i].id, Records("s" + std::to_string(t), "a.bin", content).meta_payload());
  }
  settle();
  EXPECT_EQ(peers_[0].loop->file_transfers().transfers(), network::kMaxStrangerTransfers);
  EXPECT_GE(network_log().count("refused: 4 transfers from strangers already in progress"), 1);
  // The contact still gets all its slots.
  for (int t = 0; t < 4; ++t) receive(0, peers_[1].id, Records("c" + std::to_string(t), "a.bin", content).meta_payload());
  settle();
  // The strangers' transfers stay as they were and the contact's four are added to them.
  EXPECT_EQ(peers_[0].loop->file_transfers().transfers(), network::kMaxStrangerTransfers + network::kMaxTransfersPerPeer);
  EXPECT_EQ(network_log().count("[ZOLV] File transfer from " + peers_[1].text.substr(0, 16) + " refused"), 0);
}

TEST_F(FilesLoopTest, ReactionsAndDeletionsBothWays) {
  add_peer();
  add_peer();
  auto [c0, c1] = handshake();
  auto text = sync(peers_[0].state->send_network_message(c0, "hello"));
  ASSERT_TRUE(text.has_value());
  ASSERT_TRUE(wait_for([&] { return messages(1, c1).size() == 1; }));
  // The message has the same id on both sides, which is how a reaction or deletion from one peer
  // finds it at the other.
  const std::string id = text->id;

  // B reacts to A's message; A sees the reaction as another's.
  ASSERT_TRUE(command(1, "react_to_message", {{"messageId", id}, {"conversationId", c1}, {"emoji", "🎉"}, {"remove", false}}));
  ASSERT_TRUE(wait_for([&] { return events(0, "message-reaction").size() == 1; }));
  EXPECT_EQ(events(0, "message-reaction")[0].payload.dump(),
            json({{"conversation_id", c0}, {"emoji", "🎉"}, {"message_id", id}}).dump());
  // The last field says whether the reaction is the viewer's own: false at peer 0, true at peer 1,
  // for the same single reaction.
  EXPECT_EQ(messages(0, c0)[0].reactions, (std::vector<ReactionDisplay>{{"🎉", 1, false}}));
  EXPECT_EQ(messages(1, c1)[0].reactions, (std::vector<ReactionDisplay>{{"🎉", 1, true}}));
  // B repeating its reaction does not raise the count.
  for (int i = 0; i < 5; ++i) {
    receive(0, peers_[1].id, protocol::build_payload(WireKind::KIND_REACTION,
        std::string_view(protocol::write_message_reaction({id, "🎉", false}))));
  }
  // Each repeat still raises an event, 1 + 5 = 6, though the stored reaction does not change.
  // Waiting for the sixth proves that all repeats were handled before the count is read.
  ASSERT_TRUE(wait_for([&] { return events(0, "message-reaction").size() == 6; }));
  EXPECT_EQ(messages(0, c0)[0].reactions, (std::vector<ReactionDisplay>{{"🎉", 1, false}}));
  ASSERT_TRUE(command(1, "react_to_message", {{"messageId", id}, {"conversationId", c1}, {"emoji", "🎉"}, {"remove", true}}));
  ASSERT_TRUE(wait_for([&] { return events(0, "message-reaction").size() == 7; }));
  EXPECT_TRUE(messages(0, c0)[0].reactions.empty());
  // Over-long emoji from a peer: ignored.
  receive(0, peers_[1].id, protocol::build_payload(WireKind::KIND_REACTION,
      std::string_view(protocol::write_message_reaction({id, std::string(33, 'x'), false}))));
  // An ignored reaction raises no event, so the test settles and then checks that the total is
  // still 7, the last one being the removal.
  settle();
  EXPECT_EQ(events(0, "message-reaction").size(), 7u);

  // B asks A to delete A's own message: a peer removes only what it sent, so it stays.
  receive(0, peers_[1].id, protocol::build_payload(WireKind::KIND_DELETE_MESSAGES,
      std::string_view(protocol::write_delete_request({{id}, false}))));
  // The request is still announced by an event although it removes nothing, so the event only
  // shows that it was handled; the message count is what shows the refusal.
  ASSERT_TRUE(wait_for([&] { return events(0, "messages-deleted").size() == 1; }));
  EXPECT_EQ(messages(0, c0).size(), 1u);

  // A deletes its message for everyone: gone on both sides.
  ASSERT_TRUE(command(0, "delete_message_for_everyone", {{"messageId", id}, {"conversationId", c0}}));
  ASSERT_TRUE(wait_for([&] { return events(1, "messages-deleted").size() == 1; }));
  EXPECT_EQ(events(1, "messages-deleted")[0].payload.dump(),
            json({{"conversation_id", c1}, {"deleted_conversation", false}, {"message_ids", {id}}}).dump());
  EXPECT_TRUE(messages(0, c0).empty());
  EXPECT_TRUE(messages(1, c1).empty());
}

TEST_F(FilesLoopTest, DeletionFromAPeerStaysInItsConversation) {
  add_peer();
  add_peer();
  add_peer();
  // Peer 0 has two conversations here: `c0` with peer 1 and `c0b` with peer 2. Peer 2's message
  // lives in `c0b`, out of reach of peer 1.
  auto [c0, c1] = handshake(0, 1);
  auto [c0b, c2] = handshake(0, 2);
  auto from2 = sync(peers_[2].state->send_network_message(c2, "from two"));
  ASSERT_TRUE(from2.has_value());
  ASSERT_TRUE(wait_for([&] { return messages(0, c0b).size() == 1; }));
  // Peer 1 names peer 2's message, and asks for its whole conversation to go.
  receive(0, peers_[1].id, protocol::build_payload(WireKind::KIND_DELETE_MESSAGES,
      std::string_view(protocol::write_delete_request({{from2->id}, false}))));
  receive(0, peers_[1].id, protocol::build_payload(WireKind::KIND_DELETE_CONVERSATION,
      std::string_view(protocol::write_delete_request({{from2->id}, true}))));
  // A stranger's request does nothing.
  receive(0, zolv_p2p::PeerId::random(), protocol::build_payload(WireKind::KIND_DELETE_CONVERSATION,
      std::string_view(protocol::write_delete_request({{}, true}))));
  settle();
  EXPECT_EQ(messages(0, c0b).size(), 1u);
  const auto deleted = events(0, "messages-deleted");
  // One event for each of peer 1's two requests, and none for the stranger's.
  ASSERT_EQ(deleted.size(), 2u);
  // The event names peer 1's own conversation and repeats the ids as requested. An id listed there
  // does not mean that message was deleted: peer 2's is still present.
  EXPECT_EQ(deleted[1].payload.dump(),
            json({{"conversation_id", c0}, {"deleted_conversation", true}, {"message_ids", {from2->id}}}).dump());
}

}  // namespace
}  // namespace zolv_desktop_lib

// Link detection, media read back for display, the user's reactions, deletions and view-once,
// and the checks a file send makes before anything is read or sent.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include <zolv_crypto/hex.hpp>
#include <zolv_files/chunk.hpp>
#include <zolv_network/node.hpp>
#include <zolv_p2p/peer_id.hpp>

#include "commands_fixture.hpp"
#include "zolv_desktop_lib/link_preview.hpp"
#include "zolv_desktop_lib/media_cache.hpp"
#include "zolv_desktop_lib/persistence.hpp"
#include "zolv_desktop_lib/protocol.hpp"

namespace zolv_desktop_lib {
namespace {

using test::InProcessCommands;
using test::json;
using test::LogCapture;
using test::run;

// Each row pairs a text with the full list expected from it, so order and duplicates count: a link
// that stands twice in the text is expected twice. A row with an empty list means that no word of
// the text passes as a link.
TEST(LinkDetection, WordsLinksTrackingAndDomains) {
  struct Case {
    const char* text;
    std::vector<std::pair<std::string, std::string>> links;  // url, domain
  };
  const std::vector<Case> cases = {
      {"no links here", {}},
      {"http://a.bc", {{"http://a.bc", "a.bc"}}},  // 11 bytes: the shortest link
      {"http://a.b", {}},                          // 10 bytes
      {"https://localhost/path", {}},              // no dot
      {"HTTP://example.com", {}},                  // scheme in capitals
      {"(https://example.com)", {}},               // begins with a parenthesis
      {"see https://example.com/a?x=1&utm_source=n&fbclid=2 now",
       {{"https://example.com/a?x=1", "example.com"}}},
      {"https://example.com/?utm_source=n", {{"https://example.com/", "example.com"}}},
      {"https://e.com/p?a=1&b=2?utm_source=x&c=3", {{"https://e.com/p?a=1&b=2", "e.com"}}},
      {"https://e.com/p?UTM_SOURCE=1&Ref=2", {{"https://e.com/p?UTM_SOURCE=1&Ref=2", "e.com"}}},
      {"https://e.com/p?a=1#frag", {{"https://e.com/p?a=1#frag", "e.com"}}},
      {"https://e.com/p?a=1&ref=x#frag", {{"https://e.com/p?a=1", "e.com"}}},  // "#" goes with its parameter
      {"https://e.com/p?&&a", {{"https://e.com/p?&&a", "e.com"}}},              // empty parameters stay
      {"https://user:pw@e.com:8443/x", {{"https://user:pw@e.com:8443/x", "user:pw@e.com:8443"}}},
      {"https://e.com?q=1", {{"https://e.com?q=1", "e.com?q=1"}}},              // no "/": the rest is the domain
      {"https://e.com/a, https://e.com/a,", {{"https://e.com/a,", "e.com"}, {"https://e.com/a,", "e.com"}}},
      {"x\u00a0http://a.bc\u3000http://d.ef\tz", {{"http://a.bc", "a.bc"}, {"http://d.ef", "d.ef"}}},
      {"https://https://e.com/x", {{"https://https://e.com/x", "e.com"}}},
  };
  // Cleaning works on the query only. "a?x=1&utm_source=n&fbclid=2" keeps x=1 and loses the two
  // tracking parameters, while "/?utm_source=n" loses its "?" too because no parameter is left.
  // With a second "?" in the link, everything from there on goes, c=3 included.
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& url : link_preview::detect_urls(c.text)) got.emplace_back(url, link_preview::extract_domain(url));
    EXPECT_EQ(got, c.links) << c.text;
  }
}

class MediaCommands : public InProcessCommands {
 protected:
  // Puts bytes into the media cache and gives back the path they were stored under. EXPECT is used
  // because ASSERT needs a function that returns void; after a failed store the empty path keeps
  // the test from reading an empty optional.
  std::filesystem::path cached(const std::vector<uint8_t>& bytes, const std::string& ext) {
    auto p = media_cache::store_file(bytes, ext);
    EXPECT_TRUE(p.has_value());
    return p ? *p : std::filesystem::path();
  }
  // Gives the whole reply with its "ok" or "err" key, so that a test can compare the exact error
  // text as well as a result.
  json answer(const std::string& cmd, const json& args) { return line(cmd, args); }
};

// The MIME type follows the extension in any case: "PNG" gives image/png. The bytes 1, 2, 3 encode
// to AQID, and an empty file is still a valid answer, with nothing after the comma.
TEST_F(MediaCommands, DataUrlsOnlyFromTheMediaCache) {
  const auto png = cached({1, 2, 3}, "PNG");
  const auto empty = cached({}, "jpg");
  EXPECT_EQ(answer("read_file_as_data_url", {{"filePath", png.string()}}), json({{"ok", "data:image/png;base64,AQID"}}));
  EXPECT_EQ(answer("read_file_as_data_url", {{"filePath", empty.string()}}), json({{"ok", "data:image/jpeg;base64,"}}));

  // Outside the cache: the key store's folder, a file beside the data folder, a way out through
  // "..", and a link inside the cache that points out of it.
  const auto outside = dir_ / "secret.png";
  // The file has to exist: a path that is missing gets "File not found" instead, as the last check
  // shows. The temporary stream closes at the end of the statement, so the content is on disk
  // before the command runs.
  std::ofstream(outside) << "secret";
  // The link's own path lies inside the cache, so a check on the path's text would let it through.
  // It is refused only if the link is followed before the folder is compared.
  const auto link = png.parent_path() / "link.png";
  ASSERT_EQ(::symlink(outside.c_str(), link.c_str()), 0);
  for (const auto& p : {outside, png.parent_path() / ".." / ".." / "secret.png", link}) {
    // The error quotes the path as it was asked for, not as it resolves, so the ".." case and the
    // link case each expect their own spelling.
    EXPECT_EQ(answer("read_file_as_data_url", {{"filePath", p.string()}}),
              json({{"err", "Access denied: " + p.string() + " is not in the media cache"}}))
        << p;
  }
  // This path is outside the cache as well, yet the answer is "not found" and not "denied":
  // existence is decided first.
  const std::string missing = (dir_ / "missing.png").string();
  EXPECT_EQ(answer("read_file_as_data_url", {{"filePath", missing}}), json({{"err", "File not found: " + missing}}));
}

// These commands need no conversation, peer or database. Taking a photo answers ok with null, and
// the GIF search is an error whatever the query.
TEST_F(MediaCommands, FixedAnswers) {
  EXPECT_EQ(answer("capture_photo", json::object()), json({{"ok", nullptr}}));
  EXPECT_EQ(answer("search_gifs", {{"query", "cats"}}),
            json({{"err", "GIF search requires the ZOLV relay server (coming soon)"}}));
  // The command applies the same cleaning as the table above: gclid is dropped together with the
  // "?" that it leaves bare. Text without links gives an empty array, not null.
  EXPECT_EQ(answer("detect_links", {{"text", "a https://x.io/?gclid=1 b"}}),
            json({{"ok", json::array({{{"url", "https://x.io/"}, {"domain", "x.io"}}})}}));
  EXPECT_EQ(answer("detect_links", {{"text", ""}}), json({{"ok", json::array()}}));
}

// A conversation with a mapped peer whose node channel the test reads.
class PeerCommands : public InProcessCommands {
 protected:
  // The base fixture must come first, because state_ is used right after it. Each try_lock result
  // is dereferenced without a check, which relies on no command holding these locks yet.
  void SetUp() override {
    InProcessCommands::SetUp();
    // The receiving end stays with the test and no node runs, so whatever a command sends waits in
    // the channel until sent() takes it out.
    auto [tx, rx] = zolv_network::make_command_channel();
    receiver_.emplace(std::move(rx));
    sender_ = std::make_shared<zolv_network::NodeCommandSender>(tx);
    **state_->peer_conversations.try_lock() = {{peer_.to_string(), kConv}};
    **state_->node_commands.try_lock() = sender_;
  }
  // Takes the sender out of the state before the base fixture winds down, the reverse of the order
  // in SetUp.
  void TearDown() override {
    **state_->node_commands.try_lock() = nullptr;
    InProcessCommands::TearDown();
  }
  // Drains the channel without waiting, so each call returns just the payloads queued since the
  // call before. A check that expects nothing sent therefore depends on earlier payloads having
  // been collected. A command other than SendMessage fails the test and is left out of the result.
  std::vector<std::string> sent() {
    std::vector<std::string> out;
    while (auto command = receiver_->try_receive()) {
      const auto* m = command->get_if<zolv_network::NodeCommand::SendMessage>();
      EXPECT_NE(m, nullptr);
      if (m != nullptr) out.emplace_back(m->data.begin(), m->data.end());
    }
    return out;
  }
  // Replaces the conversation's list in memory and leaves the database alone. The state and the
  // list are passed as parameters and not captured, so they live in the coroutine's own frame and
  // do not depend on the lambda object.
  void set_messages(std::vector<Message> list) {
    run([](std::shared_ptr<ZolvState> s, std::vector<Message> l) -> asio::awaitable<bool> {
      (*co_await s->messages.lock())[kConv] = std::move(l);
      co_return true;
    }(state_, std::move(list)));
  }
  // Returns a copy made under the lock, so later commands do not change it. It uses find and not
  // [], so that looking at an unknown conversation does not create an entry for it.
  std::vector<Message> messages() {
    return run([](std::shared_ptr<ZolvState> s) -> asio::awaitable<std::vector<Message>> {
      auto all = co_await s->messages.lock();
      auto it = all->find(kConv);
      co_return it == all->end() ? std::vector<Message>{} : it->second;
    }(state_));
  }
  static Message message(const std::string& id, bool mine) {
    Message m;
    m.id = id;
    m.conversation_id = kConv;
    m.text = "t";
    m.is_mine = mine;
    m.status = "read";
    return m;
  }

  static constexpr const char* kConv = "conv-p";
  zolv_p2p::PeerId peer_ = zolv_p2p::PeerId::random();
  std::shared_ptr<zolv_network::NodeCommandSender> sender_;
  std::optional<zolv_network::NodeCommandReceiver> receiver_;
};

// Local bookkeeping and sending are separate here: a repeat, a removal that changes nothing and an
// unknown message each still put one payload in the channel.
TEST_F(PeerCommands, ReactionsCountOnceAreBoundedAndAlwaysSent) {
  Message m = message("m1", false);
  m.reactions = {{"👍", 2, false}};
  set_messages({m});
  auto react = [&](const std::string& emoji, bool remove) {
    return line("react_to_message", {{"messageId", "m1"}, {"conversationId", kConv}, {"emoji", emoji}, {"remove", remove}});
  };
  EXPECT_EQ(react("👍", false), json({{"ok", nullptr}}));
  EXPECT_EQ(react("👍", false), json({{"ok", nullptr}}));  // already mine: no change
  // The peer's count of 2 rises to 3 with the first call, and the second call leaves it there
  // because the entry is already marked as mine.
  EXPECT_EQ(messages()[0].reactions, (std::vector<ReactionDisplay>{{"👍", 3, true}}));
  EXPECT_EQ(react("❤", true), json({{"ok", nullptr}}));  // never made: nothing changes, still sent
  EXPECT_EQ(react("👍", true), json({{"ok", nullptr}}));
  EXPECT_TRUE(messages()[0].reactions.empty());
  // A payload is one type byte, 0x10, followed by JSON with its keys in this order. The hex escape
  // ends at "{", which is not a hex digit, so the literal holds that single byte and then the
  // text.
  EXPECT_EQ(sent(), (std::vector<std::string>{
                        "\x10{\"message_id\":\"m1\",\"emoji\":\"👍\",\"remove\":false}",
                        "\x10{\"message_id\":\"m1\",\"emoji\":\"👍\",\"remove\":false}",
                        "\x10{\"message_id\":\"m1\",\"emoji\":\"❤\",\"remove\":true}",
                        "\x10{\"message_id\":\"m1\",\"emoji\":\"👍\",\"remove\":true}",
                    }));
  // The message is not in the list, so there is nothing to update, but the answer is ok and the
  // reaction goes out all the same.
  EXPECT_EQ(line("react_to_message",
                 {{"messageId", "absent"}, {"conversationId", kConv}, {"emoji", "x"}, {"remove", false}}),
            json({{"ok", nullptr}}));
  EXPECT_EQ(sent().size(), 1u);

  // Bounds: 32 bytes of emoji, 64 entries a message, counts that stop at the largest value.
  EXPECT_EQ(react(std::string(33, 'e'), false), json({{"err", "Invalid emoji: at most 32 bytes"}}));
  // A refused emoji must stop before the send. The earlier payloads were already drained, so an
  // empty result here speaks for this call alone.
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(react(std::string(32, 'e'), false), json({{"ok", nullptr}}));
  std::vector<ReactionDisplay> full;
  // Fills the message up to both limits at once: 64 entries, each with the largest count a
  // uint32_t can hold.
  for (int i = 0; i < 64; ++i) full.push_back({"r" + std::to_string(i), UINT32_MAX, false});
  m.reactions = full;
  set_messages({m});
  // "new" would be the 65th entry, so it is not stored, though the command answers ok. "r0" exists
  // already: it becomes mine, and its count stays at UINT32_MAX and does not wrap to 0.
  EXPECT_EQ(react("new", false), json({{"ok", nullptr}}));
  EXPECT_EQ(react("r0", false), json({{"ok", nullptr}}));
  const auto after = messages()[0].reactions;
  ASSERT_EQ(after.size(), 64u);
  EXPECT_EQ(after[0], (ReactionDisplay{"r0", UINT32_MAX, true}));
}

// The messages are put in the database and in memory separately, because each deletion has to
// reach both. m3 is never deleted and shows that only the named ids disappear.
TEST_F(PeerCommands, DeletionsHereAndForEveryone) {
  ASSERT_EQ(ok("init_persistence"), nullptr);
  LogCapture log("zolv_desktop_lib::commands");
  for (const auto& id : {"m1", "m2", "m3"}) {
    const Message m = message(id, true);
    // An ASSERT inside this lambda leaves only the lambda; the test itself goes on.
    with_database([&](Persistence& db) { ASSERT_TRUE(db.save_message(m).has_value()); });
  }
  set_messages({message("m1", true), message("m2", false), message("m3", true)});
  EXPECT_EQ(line("delete_message_for_me", {{"messageId", "m1"}, {"conversationId", kConv}}), json({{"ok", nullptr}}));
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(line("delete_message_for_everyone", {{"messageId", "m2"}, {"conversationId", kConv}}),
            json({{"ok", nullptr}}));
  // Deleting for everyone sends one payload of type 0x0b with the id in a list. The deletion of m1
  // just before sent nothing.
  EXPECT_EQ(sent(), std::vector<std::string>{"\x0b{\"message_ids\":[\"m2\"],\"delete_conversation\":false}"});
  ASSERT_EQ(messages().size(), 1u);
  EXPECT_EQ(messages()[0].id, "m3");
  // Starts at -1 so that a load that failed cannot pass for a count of rows.
  int rows = -1;
  with_database([&](Persistence& db) {
    auto loaded = db.load_messages(kConv);
    ASSERT_TRUE(loaded.has_value());
    rows = static_cast<int>(loaded->size());
  });
  EXPECT_EQ(rows, 1);
  EXPECT_EQ(log.count("[ZOLV] Deleted message m1 (for me)"), 1);
  EXPECT_EQ(log.count("[ZOLV] Deleted message m2 (for everyone)"), 1);
}

// An ordinary message is refused, while an unknown id answers ok and is logged as viewed.
TEST_F(PeerCommands, ViewOnce) {
  LogCapture log("zolv_desktop_lib::commands");
  const auto file = media_cache::store_file(std::vector<uint8_t>(1000, 7), "jpg");
  ASSERT_TRUE(file.has_value());
  Message once = message("v1", false);
  once.view_once = true;
  once.attachment_path = file->string();
  once.attachment_name = "p.jpg";
  once.attachment_mime = "image/jpeg";
  set_messages({message("m1", false), once});
  EXPECT_EQ(line("mark_view_once_viewed", {{"messageId", "m1"}}), json({{"err", "Message is not view-once"}}));
  EXPECT_EQ(line("mark_view_once_viewed", {{"messageId", "nowhere"}}), json({{"ok", nullptr}}));
  EXPECT_EQ(line("mark_view_once_viewed", {{"messageId", "v1"}}), json({{"ok", nullptr}}));
  // v1 is the second in the list, hence index 1. The entry stays in the conversation with a
  // placeholder text, and view_once stays set.
  const Message after = messages()[1];
  EXPECT_EQ(after.text, "[View-once media viewed]");
  // True if any of the three optionals holds a value, so this requires all of them to be cleared.
  EXPECT_FALSE(after.attachment_path || after.attachment_name || after.attachment_mime);
  EXPECT_TRUE(after.view_once);
  EXPECT_FALSE(std::filesystem::exists(*file));
  EXPECT_EQ(log.count("[ZOLV] View-once media securely deleted: " + file->string()), 1);
  EXPECT_EQ(log.count("[ZOLV] View-once message nowhere marked as viewed"), 1);
}

TEST_F(PeerCommands, FileSendsRefusedBeforeAnythingIsRead) {
  ASSERT_EQ(ok("init_persistence"), nullptr);
  const auto fifo = dir_ / "fifo";
  // Opening a FIFO for reading blocks until a writer comes, so a send that opened the file before
  // looking at its type would hang the test here. /dev/zero in the table is the same kind of trap:
  // reading it never ends.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto big = dir_ / "big.bin";
  { std::ofstream(big) << ""; }
  // One byte over the limit, the smallest size that is refused. resize_file needs an existing
  // file, which is why an empty one is created first.
  std::filesystem::resize_file(big, zolv_files::kMaxFileSize + 1);  // sparse
  // The key store's files live in the data folder; a link from outside does not get them out.
  std::optional<std::filesystem::path> key_file;
  // Takes whichever regular file the walk meets last; any file under the data folder serves, as
  // the rule covers the folder and not a file name.
  for (const auto& e : std::filesystem::recursive_directory_iterator(app_dir())) {
    if (e.is_regular_file()) key_file = e.path();
  }
  ASSERT_TRUE(key_file);
  const auto link = dir_ / "innocent.txt";
  ASSERT_EQ(::symlink(key_file->c_str(), link.c_str()), 0);

  const std::vector<std::pair<std::filesystem::path, std::string>> cases = {
      {dir_, "Failed to read file: not a regular file"},
      {"/dev/zero", "Failed to read file: not a regular file"},
      {fifo, "Failed to read file: not a regular file"},
      {link, "Failed to read file: files in the application's data folder are not sent"},
      {*key_file, "Failed to read file: files in the application's data folder are not sent"},
      {big, "Failed to read file: larger than the limit of 104857600 bytes"},
      {dir_ / "missing", "Failed to read file: No such file or directory"},
  };
  for (const auto& [path, error] : cases) {
    EXPECT_EQ(line("send_file_message", {{"conversationId", kConv}, {"filePath", path.string()}}), json({{"err", error}}))
        << path;
  }
  // Checked after all the refusals together: no payload, no message and no copy in the cache. The
  // media folder may be absent or empty, and both are accepted.
  EXPECT_TRUE(sent().empty());
  EXPECT_TRUE(messages().empty());
  EXPECT_FALSE(std::filesystem::exists(app_dir() / "media") &&
               !std::filesystem::is_empty(app_dir() / "media"));

  // A mapped peer without a running node: refused, not reported as sent.
  **state_->node_commands.try_lock() = nullptr;
  // This file would pass every check above, so the error comes from the missing sender alone. The
  // conversation has a peer; without one, the send is recorded as sent, as in the JPEG test below.
  const auto ok_file = dir_ / "ok.txt";
  std::ofstream(ok_file) << "x";
  EXPECT_EQ(line("send_file_message", {{"conversationId", kConv}, {"filePath", ok_file.string()}}),
            json({{"err", "Network not started"}}));
}

TEST_F(PeerCommands, FileSendRecordsAndMessage) {
  const auto path = dir_ / "Report.BIN";
  // One byte more than a chunk, so the file needs two chunks, the second holding a single byte.
  // With the metadata that makes the three payloads expected below.
  std::vector<uint8_t> content(zolv_files::kChunkSize + 1);
  // Multiplying by 31 and keeping the low byte gives a pattern in which neighbouring bytes differ:
  // i = 9 gives 279, stored as 23.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i * 31);
  {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
  }
  const json m = ok("send_file_message", {{"conversationId", kConv}, {"filePath", path.string()}});
  EXPECT_EQ(m["text"], "Report.BIN");
  EXPECT_EQ(m["status"], "sent");
  EXPECT_EQ(m["attachment_mime"], "application/octet-stream");
  EXPECT_EQ(m["encrypted_size"], content.size());
  const std::string cache_file = m["attachment_path"];
  // The shown name keeps its capitals, but the cached copy gets the extension in lower case.
  EXPECT_TRUE(cache_file.ends_with(".bin"));

  const auto payloads = sent();
  ASSERT_EQ(payloads.size(), 3u);
  ASSERT_EQ(payloads[0][0], 6);
  // The first byte is the record type, 6 for metadata and 7 for a chunk, and the reader takes the
  // rest, hence substr(1).
  auto meta = protocol::read_file_metadata(std::string_view(payloads[0]).substr(1));
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(meta->filename, "Report.BIN");
  EXPECT_EQ(meta->total_size, content.size());
  EXPECT_EQ(meta->chunk_count, 2u);
  EXPECT_EQ(meta->file_hash, zolv_crypto::hex_encode(zolv_files::chunk_file(content).sha256));
  for (uint32_t i = 0; i < 2; ++i) {
    ASSERT_EQ(payloads[1 + i][0], 7);
    auto chunk = protocol::read_file_chunk(std::string_view(payloads[1 + i]).substr(1));
    ASSERT_TRUE(chunk.has_value());
    // The shared transfer_id ties the chunks to their metadata, and they must arrive in index
    // order after it.
    EXPECT_EQ(chunk->transfer_id, meta->transfer_id);
    EXPECT_EQ(chunk->chunk_index, i);
  }
}

// A JPEG as phones write it: the primary image, then a second image with its own EXIF and GPS.
std::vector<uint8_t> phone_jpeg() {
  // Builds one marker segment: 0xFF, the marker, then a big-endian length that counts its own two
  // bytes but not the marker. "MPF index" has 9 bytes, so its length field is 00 0B and the whole
  // segment takes 13 bytes.
  auto seg = [](uint8_t marker, const std::string& payload) {
    // Sized once and filled in place: GCC 12 misreads an insert after a 4-byte list as overflowing.
    std::vector<uint8_t> out(payload.size() + 4);
    out[0] = 0xFF;
    out[1] = marker;
    out[2] = static_cast<uint8_t>((payload.size() + 2) >> 8);
    out[3] = static_cast<uint8_t>((payload.size() + 2) & 0xFF);
    std::copy(payload.begin(), payload.end(), out.begin() + 4);
    return out;
  };
  std::vector<uint8_t> out;
  auto add = [&](const std::vector<uint8_t>& part) { out.insert(out.end(), part.begin(), part.end()); };
  const std::vector<uint8_t> soi = {0xFF, 0xD8}, eoi = {0xFF, 0xD9};
  // A frame header for a picture of one pixel with one component. The explicit length of 9 is
  // needed because the payload contains zero bytes, where a plain C string would end.
  const auto sof = seg(0xC0, std::string("\x08\x00\x01\x00\x01\x01\x01\x11\x00", 9));
  const auto sos = seg(0xDA, std::string("\x01\x01\x00\x00\x3f\x00", 6));
  // Inside scan data, FF 00 stands for a literal 0xFF and is no marker. It checks that the scan is
  // not cut short there.
  const std::vector<uint8_t> data = {0x12, 0xFF, 0x00, 0x34};
  add(soi), add(seg(0xE1, "Exif camera model")), add(seg(0xE2, "MPF index")), add(sof), add(sos), add(data), add(eoi);
  add(soi), add(seg(0xE1, "Exif GPSLatitude 52.37N")), add(sof), add(sos), add(data), add(eoi);
  return out;
}

// The conversation has no mapped peer, so the same command succeeds without a node. The checks
// read the cached copy, since that is where the cleaned image ends up.
TEST_F(InProcessCommands, JpegSentWithoutItsSecondImageAndWithoutAPeer) {
  const auto path = dir_ / "IMG_0001.JPG";
  const auto jpeg = phone_jpeg();
  {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(jpeg.data()), static_cast<std::streamsize>(jpeg.size()));
  }
  const json m = ok("send_file_message", {{"conversationId", "conv-alone"}, {"filePath", path.string()}});
  EXPECT_EQ(m["status"], "sent");  // no peer: recorded, nothing sent
  EXPECT_EQ(m["attachment_mime"], "image/jpeg");
  const std::string cached = m["attachment_path"];
  EXPECT_TRUE(cached.ends_with(".jpg"));
  std::ifstream f(cached, std::ios::binary);
  const std::string stored((std::istreambuf_iterator<char>(f)), {});
  // The size reported is that of the cleaned copy, not of the file on disk that was chosen.
  EXPECT_EQ(m["encrypted_size"], stored.size());
  EXPECT_EQ(stored.find("Exif"), std::string::npos);
  EXPECT_EQ(stored.find("GPS"), std::string::npos);
  EXPECT_EQ(stored.find("MPF"), std::string::npos);
  // Both images end in these same six bytes, so this proves only that the scan data came through
  // whole. The count of 0xD8 below, a byte found here just in start markers, shows that one image
  // is left.
  EXPECT_TRUE(stored.ends_with(std::string("\x12\xFF\x00\x34\xFF\xD9", 6)));
  EXPECT_EQ(std::count(stored.begin(), stored.end(), '\xD8'), 1);  // one start of image
}

}  // namespace
}  // namespace zolv_desktop_lib

// Written records must match what peers expect byte for byte.
#include <gtest/gtest.h>

#include "zolv_desktop_lib/protocol.hpp"

namespace p = zolv_desktop_lib::protocol;

namespace {

// The three lists cover the edges of byte output: several values up to 255, an empty list, and a
// single zero, which must not be taken for an empty one.
p::PeerKeyBundle bundle(std::optional<std::string> name = std::nullopt) {
  return {{1, 2, 255}, {}, {0}, std::move(name)};
}

// Keys are written in a fixed order without spaces, and byte lists as arrays of decimal numbers.
// An absent name is written as null and not left out, although the reader would accept either.
TEST(RecordWriters, HandshakeRecords) {
  EXPECT_EQ(p::write_peer_key_bundle(bundle()),
            R"({"dh_public":[1,2,255],"verifying_key":[],"signed_prekey":[0],"display_name":null})");
  EXPECT_EQ(p::write_peer_key_bundle(bundle("Ann")),
            R"({"dh_public":[1,2,255],"verifying_key":[],"signed_prekey":[0],"display_name":"Ann"})");
  // The nested bundle keeps its null name, and the key follows the nested object.
  EXPECT_EQ(p::write_handshake_init({bundle(), {9, 10}}),
            R"({"sender_bundle":{"dh_public":[1,2,255],"verifying_key":[],"signed_prekey":[0],)"
            R"("display_name":null},"ephemeral_public":[9,10]})");
  EXPECT_EQ(p::write_handshake_ack({bundle(), {}}),
            R"({"responder_bundle":{"dh_public":[1,2,255],"verifying_key":[],"signed_prekey":[0],)"
            R"("display_name":null},"ratchet_public":[]})");
}

TEST(RecordWriters, MessageAndFileRecords) {
  const std::vector<std::string> ids{"a", "b"};
  const std::string ack = p::write_delivery_ack({ids, 1700000000123});
  EXPECT_EQ(ack, R"({"message_ids":["a","b"],"timestamp":1700000000123})");
  // A read receipt and a delivery ack with the same content give identical text, so only the kind
  // byte in front of the body, 9 or 8, tells them apart.
  EXPECT_EQ(p::write_read_receipt({ids, 1700000000123}), ack);
  EXPECT_EQ(p::write_delivery_ack({{}, 0}), R"({"message_ids":[],"timestamp":0})");

  EXPECT_EQ(p::write_delete_request({{}, true}), R"({"message_ids":[],"delete_conversation":true})");
  EXPECT_EQ(p::write_delete_request({{"m1"}, false}),
            R"({"message_ids":["m1"],"delete_conversation":false})");
  EXPECT_EQ(p::write_message_reaction({"m1", "\xF0\x9F\x91\x8D", true}),
            "{\"message_id\":\"m1\",\"emoji\":\"\xF0\x9F\x91\x8D\",\"remove\":true}");
  // Numbers at the 64-bit and 32-bit limits are written with all their digits, without quotes or
  // exponent, as the readers require.
  EXPECT_EQ(p::write_file_metadata({"t-1", "a b.txt", "text/plain", 18446744073709551615ull,
                                    4294967295u, "ff"}),
            R"({"transfer_id":"t-1","filename":"a b.txt","mime_type":"text/plain",)"
            R"("total_size":18446744073709551615,"chunk_count":4294967295,"file_hash":"ff"})");
  EXPECT_EQ(p::write_file_chunk({"t-1", 3, "cd", "aGVsbG8="}),
            R"({"transfer_id":"t-1","chunk_index":3,"chunk_hash":"cd","data_base64":"aGVsbG8="})");
}

TEST(RecordWriters, InviteAndInviteList) {
  const p::GroupInviteLink a{"g", "00", "self", 604800000, "0123456789abcdef0123456789abcdef"};
  const std::string one =
      R"({"group_id":"g","encrypted_group_key":"00","created_by":"self","expires_at":604800000,)"
      R"("invite_token":"0123456789abcdef0123456789abcdef"})";
  EXPECT_EQ(p::write_group_invite_link(a), one);
  // The same invite appears twice because the list is written as given, with duplicates kept and
  // no separator after the last element.
  const std::vector<p::GroupInviteLink> list{a, a};
  EXPECT_EQ(p::write_group_invite_links(list), "[" + one + "," + one + "]");
  EXPECT_EQ(p::write_group_invite_links({}), "[]");
}

TEST(RecordWriters, StringEscapes) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Each byte of the broken sequences here gets its own replacement character, EF BF BD: a euro
  // sign cut to two bytes gives two, and an encoded surrogate of three bytes gives three. The
  // explicit length 3 keeps the leading zero byte in the string, and the split literal stops b
  // from being read as a further hex digit after \xFF.
  const Case cases[] = {
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
      // Bytes that are not UTF-8 cannot go on the wire as they are.
      {"a\xFF" "b", "\"a\xEF\xBF\xBD" "b\""},
      {"\xE2\x82", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    // The text under test goes into message_id while the other fields stay constant, so any
    // difference in the output comes from the escaping.
    const std::string written = p::write_message_reaction({c.in, "", false});
    EXPECT_EQ(written, "{\"message_id\":" + c.out + ",\"emoji\":\"\",\"remove\":false}") << c.out;
    // Whatever we write reads back (texts that were UTF-8 unchanged).
    EXPECT_TRUE(p::read_message_reaction(written).has_value()) << c.out;
  }
}

// Equality with the original covers both directions at once, since a refused read also compares
// unequal.
TEST(RecordWriters, RoundTripThroughReaders) {
  const p::HandshakeInit init{bundle("Zoë"), {7, 8}};
  EXPECT_EQ(p::read_handshake_init(p::write_handshake_init(init)), init);
  const p::HandshakeAck ack{bundle(), {1}};
  EXPECT_EQ(p::read_handshake_ack(p::write_handshake_ack(ack)), ack);
  const p::FileMetadata meta{"t", "f", "m", 1, 2, "h"};
  EXPECT_EQ(p::read_file_metadata(p::write_file_metadata(meta)), meta);
  // The highest chunk index together with empty data must survive, so an empty text is kept as a
  // value and not treated as missing.
  const p::FileChunk chunk{"t", 4294967295u, "h", ""};
  EXPECT_EQ(p::read_file_chunk(p::write_file_chunk(chunk)), chunk);
  const p::DeleteRequest del{{"x", "y"}, false};
  EXPECT_EQ(p::read_delete_request(p::write_delete_request(del)), del);
  // The key and token here are not hex strings of realistic length, which works because the reader
  // takes them as plain text without checking their form.
  const p::GroupInviteLink inv{"g", "k", "self", 5, "t"};
  const std::vector<p::GroupInviteLink> list{inv, inv};
  EXPECT_EQ(p::read_group_invite_links(p::write_group_invite_links(list)), list);
}

}  // namespace

// Readers accept both forms and refuse malformed input with the texts and positions peers see.
#include <gtest/gtest.h>

#include "zolv_desktop_lib/protocol.hpp"

namespace p = zolv_desktop_lib::protocol;

namespace {

// One input that must be refused, paired with its complete error text, so that wording and
// position are both compared.
struct Refusal {
  std::string input;
  std::string error;  // the full text, "... at line L column C"
};

// Runs a reader over inputs it must refuse. A wrong message is recorded and the loop goes on, but
// an accepted input ends this helper at once, because there is no error to read. The calling test
// still continues after that.
template <typename Reader>
void expect_refusals(Reader read, const std::vector<Refusal>& cases) {
  for (const auto& c : cases) {
    // The view takes its length from the std::string, so an input with an embedded zero byte
    // reaches the reader whole.
    const auto result = read(std::string_view(c.input));
    ASSERT_FALSE(result.has_value()) << c.input;
    EXPECT_EQ(result.error().to_string(), c.error) << c.input;
  }
}

// 57 characters long. Several expected columns build on that: one extra character after it is
// reported at column 58, and a field missing from an object of the same length at column 57.
const std::string kBundleText = R"({"dh_public":[1],"verifying_key":[2],"signed_prekey":[3]})";

// The value that kBundleText stands for. Without an argument the name is absent, which is also
// what a null or omitted display_name must read as.
p::PeerKeyBundle bundle_123(std::optional<std::string> name = std::nullopt) {
  return {{1}, {2}, {3}, std::move(name)};
}

// A record may come as an object, with keys in any order, or as an array with the fields in
// declaration order. The object may leave display_name out, but the array needs all four elements,
// so an absent name has to be written there as null.
TEST(PeerKeyBundleReader, AcceptedForms) {
  struct Case {
    std::string input;
    p::PeerKeyBundle expected;
  };
  const Case cases[] = {
      {kBundleText, bundle_123()},
      {R"({"dh_public":[1],"verifying_key":[2],"signed_prekey":[3],"display_name":null})", bundle_123()},
      {R"({"display_name":"Bo","signed_prekey":[3],"verifying_key":[2],"dh_public":[1]})", bundle_123("Bo")},
      {R"([[1],[2],[3],"Bo"])", bundle_123("Bo")},
      {R"([[1],[2],[3],null])", bundle_123()},
      {" \n\t\r[ [ 1 ] , [2],[3] , null ] \r\n", bundle_123()},
      // Unknown keys are skipped whatever their value, and may repeat.
      {R"({"version":{"major":1,"list":[1,{"a":null}],"s":"\u00e9"},"dh_public":[1],"version":[[],{}],)"
       R"("verifying_key":[2],"signed_prekey":[3],"n":-1.5e-3,"t":true})",
       bundle_123()},
      // Keys are compared after escapes are resolved.
      {R"({"dh\u005fpublic":[1],"verifying_key":[2],"signed_prekey":[3]})", bundle_123()},
      {R"({"dh_public":[],"verifying_key":[0,255],"signed_prekey":[]})", {{}, {0, 255}, {}, std::nullopt}},
      {R"({"dh_public":[1],"verifying_key":[2],"signed_prekey":[3],"display_name":"\ud83d\ude00"})",
       bundle_123("\xF0\x9F\x98\x80")},
  };
  for (const auto& c : cases) {
    const auto got = p::read_peer_key_bundle(std::string_view(c.input));
    // Stops at the first refused form, since dereferencing the result below needs a value.
    ASSERT_TRUE(got.has_value()) << c.input << ": " << got.error().to_string();
    EXPECT_EQ(*got, c.expected) << c.input;
  }
}

TEST(PeerKeyBundleReader, Refusals) {
  expect_refusals([](std::string_view s) { return p::read_peer_key_bundle(s); },
                  {
                      {"", "EOF while parsing a value at line 1 column 0"},
                      {"  \n", "EOF while parsing a value at line 2 column 0"},
                      {R"("x")", "invalid type: string \"x\", expected struct PeerKeyBundle at line 1 column 3"},
                      {"null", "invalid type: unit value, expected struct PeerKeyBundle at line 1 column 4"},
                      {"12", "invalid type: integer `12`, expected struct PeerKeyBundle at line 1 column 2"},
                      {R"([[1],[2],[3]])",
                       "invalid length 3, expected struct PeerKeyBundle with 4 elements at line 1 column 13"},
                      {"[]", "invalid length 0, expected struct PeerKeyBundle with 4 elements at line 1 column 2"},
                      {R"([[1],[2],[3],null,])", "trailing comma at line 1 column 19"},
                      {R"([[1],[2],[3],null,5])", "trailing characters at line 1 column 19"},
                      {R"({"dh_public":[1],"dh_public":[2]})", "duplicate field `dh_public` at line 1 column 28"},
                      {R"({"dh_public":[1],"dh_public" :[2]})", "duplicate field `dh_public` at line 1 column 29"},
                      {R"({"dh_public":"0102"})",
                       "invalid type: string \"0102\", expected a sequence at line 1 column 19"},
                      {R"({"dh_public":[256]})", "invalid value: integer `256`, expected u8 at line 1 column 17"},
                      {R"({"dh_public":[-1]})", "invalid value: integer `-1`, expected u8 at line 1 column 16"},
                      {R"({"dh_public":[1.0]})", "invalid type: floating point `1.0`, expected u8 at line 1 column 17"},
                      {R"({"dh_public":[1]})", "missing field `verifying_key` at line 1 column 17"},
                      {R"({"DH_PUBLIC":[1],"verifying_key":[2],"signed_prekey":[3]})",
                       "missing field `dh_public` at line 1 column 57"},
                      {R"({"display_name":5})", "invalid type: integer `5`, expected a string at line 1 column 17"},
                      {R"({"display_name":nul})", "expected ident at line 1 column 20"},
                      {kBundleText + "}", "trailing characters at line 1 column 58"},
                  });
}

// The outer record and the bundle inside it choose their form independently, so all four mixes of
// object and array have to read as the same value.
TEST(HandshakeInitReader, FormsAndRefusals) {
  const p::HandshakeInit expected{bundle_123(), {4}};
  // The plain literals are wrapped in std::string because a braced list in a range for needs one
  // common element type.
  for (const std::string& ok : {
           R"({"sender_bundle":)" + kBundleText + R"(,"ephemeral_public":[4]})",
           std::string(R"({"ephemeral_public":[4],"sender_bundle":[[1],[2],[3],null]})"),
           std::string(R"([[[1],[2],[3],null],[4]])"),
           R"([)" + kBundleText + R"(,[4]])",
       }) {
    const auto got = p::read_handshake_init(std::string_view(ok));
    ASSERT_TRUE(got.has_value()) << ok << ": " << got.error().to_string();
    EXPECT_EQ(*got, expected);
  }
  // The outer key with its brace and colon takes 17 characters, the bundle 57 and the closing
  // brace 1, which gives the expected column 75.
  const std::string no_ephemeral = R"({"sender_bundle":)" + kBundleText + "}";
  // Positions inside the nested record are still counted from the start of the whole input: the
  // three-element bundle is 13 characters long but begins after one bracket, so its error is at
  // column 14.
  expect_refusals([](std::string_view s) { return p::read_handshake_init(s); },
                  {
                      {no_ephemeral, "missing field `ephemeral_public` at line 1 column 75"},
                      {R"([[[1],[2],[3],null]])",
                       "invalid length 1, expected struct HandshakeInit with 2 elements at line 1 column 20"},
                      // The nested record reports its own expectation texts.
                      {R"([[[1],[2],[3]],[4]])",
                       "invalid length 3, expected struct PeerKeyBundle with 4 elements at line 1 column 14"},
                      {R"({"sender_bundle":"x"})",
                       "invalid type: string \"x\", expected struct PeerKeyBundle at line 1 column 20"},
                      {R"({"sender_bundle":{"dh_public":[1]}})",
                       "missing field `verifying_key` at line 1 column 34"},
                  });
}

TEST(HandshakeAckReader, TrailingInput) {
  const std::string text = R"({"responder_bundle":)" + kBundleText + R"(,"ratchet_public":[5]})";
  // Ties the columns below to the text: anything directly after these 99 characters must be
  // refused at column 100.
  ASSERT_EQ(text.size(), 99u);
  // Whitespace after the record is accepted, while any other character there makes the whole input
  // fail.
  const auto spaced = p::read_handshake_ack(std::string_view(text + " \n"));
  ASSERT_TRUE(spaced.has_value());
  EXPECT_EQ(*spaced, (p::HandshakeAck{bundle_123(), {5}}));
  EXPECT_EQ(p::read_handshake_ack(std::string_view(R"([[[1],[2],[3],null],[5]])")),
            (p::HandshakeAck{bundle_123(), {5}}));
  // The same reader also takes raw bytes, the form in which a classified payload hands over its
  // body.
  const std::vector<std::uint8_t> bytes(text.begin(), text.end());
  EXPECT_TRUE(p::read_handshake_ack(std::span<const std::uint8_t>(bytes)).has_value());
  expect_refusals([](std::string_view s) { return p::read_handshake_ack(s); },
                  {
                      {text + "x", "trailing characters at line 1 column 100"},
                      {text + " \nx", "trailing characters at line 2 column 1"},
                      {text + std::string(1, '\0'), "trailing characters at line 1 column 100"},
                      {text + text, "trailing characters at line 1 column 100"},
                      {R"([)" + kBundleText + "]",
                       "invalid length 1, expected struct HandshakeAck with 2 elements at line 1 column 59"},
                  });
}

// Both records have the same fields and accept the same inputs, so one table serves for the two.
// They differ in type, and so in the record name that their errors carry.
TEST(DeliveryAckAndReadReceiptReaders, FormsAndRefusals) {
  const p::DeliveryAck expected{{"a", "b"}, 42};
  for (const char* ok : {R"({"message_ids":["a","b"],"timestamp":42})", R"({"timestamp":42,"message_ids":["a","b"]})",
                         R"([["a","b"],42])"}) {
    // Comparing the result directly with a record also fails when the read was refused, so no
    // separate check for a value is needed.
    EXPECT_EQ(p::read_delivery_ack(std::string_view(ok)), expected) << ok;
    const auto receipt = p::read_read_receipt(std::string_view(ok));
    ASSERT_TRUE(receipt.has_value());
    EXPECT_EQ(receipt->message_ids, expected.message_ids);
    EXPECT_EQ(receipt->timestamp, 42u);
  }
  // The largest 64-bit value must come through exactly. One more no longer fits an integer and is
  // treated as floating point, as the refusals below show.
  EXPECT_EQ(p::read_delivery_ack(std::string_view(R"([[],18446744073709551615])"))->timestamp,
            18446744073709551615ull);

  // The wording depends on how the number was parsed. -5 is an integer outside the range, so it is
  // an invalid value, while -0, 1e2 and 18446744073709551616 become floating point and are an
  // invalid type, even where they are whole numbers. Scalars are reported after their last
  // character, but an array or object before its opening bracket: {"timestamp": is 13 characters,
  // hence column 13 for both. A quote inside a quoted string is escaped again in the message.
  const std::vector<Refusal> refusals = {
      {R"({"message_ids":["a"]})", "missing field `timestamp` at line 1 column 21"},
      {R"({"timestamp":1})", "missing field `message_ids` at line 1 column 15"},
      {R"({"message_ids":["a"],"timestamp":"5"})", "invalid type: string \"5\", expected u64 at line 1 column 36"},
      {R"({"timestamp":-5})", "invalid value: integer `-5`, expected u64 at line 1 column 15"},
      {R"({"timestamp":-0})", "invalid type: floating point `-0.0`, expected u64 at line 1 column 15"},
      {R"({"timestamp":1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 16"},
      {R"({"timestamp":1e2})", "invalid type: floating point `100.0`, expected u64 at line 1 column 16"},
      {R"({"timestamp":18446744073709551616})",
       "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 33"},
      {R"({"timestamp":null})", "invalid type: unit value, expected u64 at line 1 column 17"},
      {R"({"timestamp":[1]})", "invalid type: sequence, expected u64 at line 1 column 13"},
      {R"({"timestamp":{}})", "invalid type: map, expected u64 at line 1 column 13"},
      {R"({"timestamp":"a\"b"})", R"(invalid type: string "a\"b", expected u64 at line 1 column 19)"},
      {R"({"message_ids":"a"})", "invalid type: string \"a\", expected a sequence at line 1 column 18"},
      {R"({"message_ids":[1]})", "invalid type: integer `1`, expected a string at line 1 column 17"},
      {R"({"message_ids":[true]})", "invalid type: boolean `true`, expected a string at line 1 column 20"},
      {"hello", "expected value at line 1 column 1"},
      {R"({"message_ids":["a"],"timestamp":1)", "EOF while parsing an object at line 1 column 34"},
  };
  expect_refusals([](std::string_view s) { return p::read_delivery_ack(s); }, refusals);
  // The length error names the record being read, so the two readers differ here although their
  // fields are the same.
  expect_refusals([](std::string_view s) { return p::read_delivery_ack(s); },
                  {{R"([["a"]])", "invalid length 1, expected struct DeliveryAck with 2 elements at line 1 column 7"}});
  expect_refusals([](std::string_view s) { return p::read_read_receipt(s); },
                  {{R"([["a"]])", "invalid length 1, expected struct ReadReceipt with 2 elements at line 1 column 7"},
                   {"1", "invalid type: integer `1`, expected struct ReadReceipt at line 1 column 1"}});
}

// Booleans are not converted from other types: the text "true" and the number 1 are both refused.
// A broken literal is reported at the character that does not fit, so tru followed by a brace
// fails at column 44, on the brace.
TEST(DeleteRequestReader, FormsAndRefusals) {
  EXPECT_EQ(p::read_delete_request(std::string_view(R"({"message_ids":[],"delete_conversation":false})")),
            (p::DeleteRequest{{}, false}));
  EXPECT_EQ(p::read_delete_request(std::string_view(R"([["m"],true])")), (p::DeleteRequest{{"m"}, true}));
  expect_refusals([](std::string_view s) { return p::read_delete_request(s); },
                  {
                      {R"({"message_ids":[],"delete_conversation":"true"})",
                       "invalid type: string \"true\", expected a boolean at line 1 column 46"},
                      {R"({"message_ids":[],"delete_conversation":tru})", "expected ident at line 1 column 44"},
                      {R"({"message_ids":[],"delete_conversation":1})",
                       "invalid type: integer `1`, expected a boolean at line 1 column 41"},
                      {R"([[]])", "invalid length 1, expected struct DeleteRequest with 2 elements at line 1 column 4"},
                  });
}

// All three fields are required. A null for remove is a type error and is not taken as false,
// unlike display_name in a bundle, where null means absent.
TEST(MessageReactionReader, FormsAndRefusals) {
  // An ordinary literal is used because the \x escapes for the emoji bytes would stay plain text
  // inside a raw string.
  EXPECT_EQ(p::read_message_reaction(std::string_view("{\"remove\":true,\"emoji\":\"\xE2\x9D\xA4\",\"message_id\":\"m\"}")),
            (p::MessageReaction{"m", "\xE2\x9D\xA4", true}));
  EXPECT_EQ(p::read_message_reaction(std::string_view(R"(["m","x",false])")), (p::MessageReaction{"m", "x", false}));
  expect_refusals([](std::string_view s) { return p::read_message_reaction(s); },
                  {
                      {R"({"message_id":"m","emoji":"x","remove":null})",
                       "invalid type: unit value, expected a boolean at line 1 column 43"},
                      {R"(["m","x"])", "invalid length 2, expected struct MessageReaction with 3 elements at line 1 column 9"},
                      {R"({"message_id":"m","emoji":"x"})", "missing field `remove` at line 1 column 30"},
                  });
}

// Unknown keys such as mood are skipped in this record too, and the timestamp must be a number
// even when a quoted one holds only digits.
TEST(PresenceUpdateReader, FormsAndRefusals) {
  EXPECT_EQ(p::read_presence_update(std::string_view(R"(["online",5])")), (p::PresenceUpdate{"online", 5}));
  EXPECT_EQ(p::read_presence_update(std::string_view(R"({"timestamp":7,"status":"away","mood":"ok"})")),
            (p::PresenceUpdate{"away", 7}));
  expect_refusals([](std::string_view s) { return p::read_presence_update(s); },
                  {
                      {R"(["online","5"])", "invalid type: string \"5\", expected u64 at line 1 column 13"},
                      {R"(["online"])", "invalid length 1, expected struct PresenceUpdate with 2 elements at line 1 column 10"},
                  });
}

TEST(FileRecordReaders, FormsAndRefusals) {
  // Both counters sit at their upper limits, 64 bits for the total size and 32 bits for the chunk
  // count, to show that neither is narrowed on the way.
  EXPECT_EQ(p::read_file_metadata(std::string_view(R"(["t","f.txt","text/plain",18446744073709551615,4294967295,"h"])")),
            (p::FileMetadata{"t", "f.txt", "text/plain", 18446744073709551615ull, 4294967295u, "h"}));
  // The reader keeps Base64 as text: unpadded data is the network loop's to refuse.
  EXPECT_EQ(p::read_file_chunk(std::string_view(R"({"transfer_id":"t","chunk_index":0,"chunk_hash":"h","data_base64":"aGVsbG8"})")),
            (p::FileChunk{"t", 0, "h", "aGVsbG8"}));
  EXPECT_EQ(p::read_file_chunk(std::string_view(R"(["t",4294967295,"h","AA=="])")),
            (p::FileChunk{"t", 4294967295u, "h", "AA=="}));
  // The keys come in reverse order and the two numbers differ, so fields matched by position or
  // swapped with each other would show up.
  EXPECT_EQ(p::read_file_metadata(std::string_view(
                R"({"file_hash":"h","chunk_count":2,"total_size":1,"mime_type":"m","filename":"f","transfer_id":"t"})")),
            (p::FileMetadata{"t", "f", "m", 1, 2, "h"}));
  // 4294967296 is one above the 32-bit limit but still fits a 64-bit integer, so it is reported as
  // an invalid value and not as floating point. The bad number is refused as it is read, before
  // the missing fields after it are noticed.
  expect_refusals([](std::string_view s) { return p::read_file_chunk(s); },
                  {
                      {R"({"transfer_id":"t","chunk_index":4294967296})",
                       "invalid value: integer `4294967296`, expected u32 at line 1 column 43"},
                      {R"(["t",1,"h"])", "invalid length 3, expected struct FileChunk with 4 elements at line 1 column 11"},
                  });
  expect_refusals([](std::string_view s) { return p::read_file_metadata(s); },
                  {
                      {R"(["t","f","m",1,-1,"h"])", "invalid value: integer `-1`, expected u32 at line 1 column 17"},
                      {R"(["t","f","m",1,2])", "invalid length 5, expected struct FileMetadata with 6 elements at line 1 column 17"},
                  });
}

// The invite expires_at field follows the same unsigned 64-bit rules as the timestamps: negative
// integers are an invalid value and fractions an invalid type.
TEST(GroupInviteLinkReader, FormsAndRefusals) {
  const p::GroupInviteLink expected{"g", "00", "self", 5, "0123456789abcdef0123456789abcdef"};
  EXPECT_EQ(p::read_group_invite_link(std::string_view(
                R"(["g","00","self",5,"0123456789abcdef0123456789abcdef"])")),
            expected);
  expect_refusals([](std::string_view s) { return p::read_group_invite_link(s); },
                  {
                      {R"({"group_id":"friends-42","encrypted_group_key":"00112233ff","created_by":"self"})",
                       "missing field `expires_at` at line 1 column 80"},
                      {R"({"expires_at":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 16"},
                      {R"({"expires_at":2.5})", "invalid type: floating point `2.5`, expected u64 at line 1 column 17"},
                      {R"(["g","00","self",5])",
                       "invalid length 4, expected struct GroupInviteLink with 5 elements at line 1 column 19"},
                  });
  // The stored list: a JSON array of invites.
  EXPECT_EQ(p::read_group_invite_links("[]")->size(), 0u);
  // A container of the wrong kind is reported before its opening bracket, which at the very start
  // of the text means column 0.
  EXPECT_EQ(p::read_group_invite_links("{}").error().to_string(),
            "invalid type: map, expected a sequence at line 1 column 0");
}

}  // namespace

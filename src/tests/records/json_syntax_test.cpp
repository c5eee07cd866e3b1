// Malformed JSON text, nesting and size limits, seen through one record reader.
#include <gtest/gtest.h>

#include "zolv_desktop_lib/protocol.hpp"

namespace p = zolv_desktop_lib::protocol;

namespace {

// Gives the full error text with its position, or `read` on success, so that accepted and refused
// inputs can be compared in the same way.
std::string read_error(std::string_view text) {
  auto r = p::read_delivery_ack(text);
  return r ? std::string("read") : r.error().to_string();
}

// Columns count bytes from 1 and start again on each line. In the first row the brace is column 1,
// the key takes 2 to 14, the space is 15, and the `[` found in place of a colon is 16. Rows that
// need real control or non-UTF-8 bytes use ordinary literals, since a raw literal would keep
// `\x01` as four characters.
TEST(RecordSyntax, ErrorTextsAndPositions) {
  struct Case {
    std::string input;
    std::string error;
  };
  // Where an error is reported depends on when it is noticed. A control character is reported at
  // its own byte, but bad UTF-8 only at the closing quote: with `\xFF` in column 18 the error
  // names column 19. Values of unknown keys give other texts for the same slip: `["a",]` under
  // `message_ids` is a trailing comma, while `[1,]` under `x` is an expected value.
  const Case cases[] = {
      {R"({"message_ids" ["a"]})", "expected `:` at line 1 column 16"},
      {R"({"message_ids":["a"] "timestamp":1})", "expected `,` or `}` at line 1 column 22"},
      {R"({"message_ids":["a" "b"]})", "expected `,` or `]` at line 1 column 21"},
      {R"({"message_ids":["a",],"timestamp":1})", "trailing comma at line 1 column 21"},
      {R"({"message_ids":["a"],"timestamp":1,})", "trailing comma at line 1 column 36"},
      {R"({1:2})", "key must be a string at line 1 column 2"},
      {R"({,})", "key must be a string at line 1 column 2"},
      {std::string("{\"message_ids\":[\"a\x01\"]}"),
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 19"},
      {R"({"message_ids":["\q"]})", "invalid escape at line 1 column 19"},
      {R"({"message_ids":["\u12G4"]})", "invalid escape at line 1 column 23"},
      {R"({"message_ids":["\u12)", "EOF while parsing a string at line 1 column 21"},
      {R"({"message_ids":["\ud800"]})", "unexpected end of hex escape at line 1 column 24"},
      {R"({"message_ids":["\ud800\u0041"]})", "lone leading surrogate in hex escape at line 1 column 29"},
      {R"({"message_ids":["\udc00"]})", "lone leading surrogate in hex escape at line 1 column 23"},
      {std::string("{\"message_ids\":[\"\xFF\"]}"), "invalid unicode code point at line 1 column 19"},
      {std::string("{\"message_ids\":[\"\xC0\xAF\"]}"), "invalid unicode code point at line 1 column 20"},
      {std::string("{\"message_ids\":[\"\xED\xA0\x80\"]}"), "invalid unicode code point at line 1 column 21"},
      {R"({"message_ids":["a)", "EOF while parsing a string at line 1 column 18"},
      {R"({"message_ids":["a")", "EOF while parsing a list at line 1 column 19"},
      {R"({"message_ids")", "EOF while parsing an object at line 1 column 14"},
      {"{\n\"message_ids\":[\"a\"],\n\"timestamp\":\"x\"}", "invalid type: string \"x\", expected u64 at line 3 column 15"},
      {R"({"timestamp":01})", "invalid number at line 1 column 15"},
      {R"({"timestamp":1.})", "invalid number at line 1 column 16"},
      {R"({"timestamp":1e})", "invalid number at line 1 column 16"},
      {R"({"timestamp":-})", "invalid number at line 1 column 15"},
      {R"({"timestamp":1e400})", "number out of range at line 1 column 18"},
      {R"({"timestamp":0.1})", "invalid type: floating point `0.1`, expected u64 at line 1 column 16"},
      {R"({"timestamp":123e-5})", "invalid type: floating point `0.00123`, expected u64 at line 1 column 19"},
      {R"({"message_ids":["a"],"timestamp":1} x)", "trailing characters at line 1 column 37"},
      {"{}", "missing field `message_ids` at line 1 column 2"},
      // Unknown values are checked for well-formedness too.
      {R"({"x":[1,],"message_ids":[],"timestamp":1})", "expected value at line 1 column 9"},
      {R"({"x":{"a":1,},"message_ids":[],"timestamp":1})", "key must be a string at line 1 column 13"},
      {R"({"x":[1 2]})", "expected `,` or `]` at line 1 column 9"},
      {R"({"x":{"a" 1}})", "expected `:` at line 1 column 11"},
      {R"({"x":01})", "invalid number at line 1 column 7"},
      {R"({"x":"\x"})", "invalid escape at line 1 column 8"},
      {R"({"x":tx})", "expected ident at line 1 column 7"},
      {R"({"x":[)", "EOF while parsing a list at line 1 column 6"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.input), c.error) << c.input;
  // Lone surrogates inside a skipped value are not looked at, as long as the escape is well-formed.
  EXPECT_EQ(read_error(R"({"x":"\udc00","message_ids":[],"timestamp":1})"), "read");
}

// Builds {"x":<depth brackets>,"message_ids":[],"timestamp":1}, the record being level one.
std::string nested(std::size_t levels, char open, char close) {
  std::string inner;
  // An object level needs a key before its value, so it opens with `{"k":` and closes with a plain
  // brace.
  for (std::size_t i = 0; i < levels; ++i) inner += open == '[' ? "[" : "{\"k\":";
  // The innermost value makes the text valid at any depth, so only the nesting can cause a
  // refusal.
  inner += "0";
  for (std::size_t i = 0; i < levels; ++i) inner += close;
  return "{\"x\":" + inner + ",\"message_ids\":[],\"timestamp\":1}";
}

// The limit is 127 open levels, and the record itself uses one. That leaves 126 for the value of
// `x`, whether arrays or objects.
TEST(RecordLimits, NestingLimit) {
  EXPECT_EQ(read_error(nested(126, '[', ']')), "read");
  EXPECT_EQ(read_error(nested(126, '{', '}')), "read");
  // The 128th level: the bracket at index 5 + 126 is the one refused.
  EXPECT_EQ(read_error(nested(127, '[', ']')), "recursion limit exceeded at line 1 column 132");
  // Far deeper input fails at the same column, which shows that the reader stops at the limit
  // instead of following the brackets down.
  EXPECT_EQ(read_error(nested(100000, '[', ']')), "recursion limit exceeded at line 1 column 132");

  // Inside a nested record the outer levels count as well.
  std::string deep_bundle = R"({"sender_bundle":{"dh_public":[1],"verifying_key":[2],"signed_prekey":[3],"v":)";
  const std::string tail = R"(},"ephemeral_public":[4]})";
  // Here the brackets sit in an unknown key of `sender_bundle`, with the innermost array left
  // empty.
  const auto with_levels = [&](std::size_t n) {
    return deep_bundle + std::string(n, '[') + std::string(n, ']') + tail;
  };
  // The record and the bundle take two levels, so 125 brackets reach 127 and pass, while 126 reach
  // 128 and fail.
  EXPECT_TRUE(p::read_handshake_init(std::string_view(with_levels(125))).has_value());
  const auto refused = p::read_handshake_init(std::string_view(with_levels(126)));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "recursion limit exceeded");
  // The column is that of the last opening bracket: everything before the brackets, plus 126.
  EXPECT_EQ(refused.error().column, deep_bundle.size() + 126);
}

// Builds an id list of `n` copies of `id` in the given record.
std::string id_list(const std::string& head, std::size_t n, const std::string& id, const std::string& tail) {
  std::string out = head + "[";
  // The comma goes in front of every id but the first, so a count of zero gives a valid empty
  // list.
  for (std::size_t i = 0; i < n; ++i) out += (i ? ",\"" : "\"") + id + "\"";
  return out + "]" + tail;
}

// Two bounds apply to a list of ids, one on the number of elements and one on their total bytes.
// Each is tested with input that stays within the other.
TEST(RecordLimits, IdListsAreBoundedInElementsAndBytes) {
  const std::string ack = R"({"message_ids":)", ack_tail = R"(,"timestamp":1})";
  EXPECT_EQ(p::read_delivery_ack(std::string_view(id_list(ack, p::kMaxIdListElements, "", ack_tail)))->message_ids.size(),
            p::kMaxIdListElements);
  // The element beyond the bound is refused where it starts: 16 bytes of head, 3 bytes per "",.
  const std::string over = id_list(ack, p::kMaxIdListElements + 1, "", ack_tail);
  // For 10000 elements the expected column is 16 + 3 * 10000 = 30016.
  EXPECT_EQ(read_error(over), "invalid length, expected at most 10000 elements at line 1 column " +
                                  std::to_string(16 + 3 * p::kMaxIdListElements));
  // A list of 16 MiB of empty texts never gets read as a whole.
  std::string huge = id_list(ack, (p::kMaxRecordInputBytes - 40) / 3, "", ack_tail);
  // The count is chosen to keep the whole text just below the input size limit, so the element
  // bound has to do the refusing. The first 47 characters are the message without its position.
  EXPECT_EQ(read_error(huge).substr(0, 47), "invalid length, expected at most 10000 elements");

  // Few but long ids: bounded by their bytes. 100 ids of 10,486 bytes pass, the 101st does not.
  const std::string long_id(p::kMaxIdListBytes / 100, 'x');
  // The division rounds down to 10485 bytes per id: 100 ids make 1,048,500 bytes, below the limit
  // of 1,048,576, and 101 make 1,058,985, above it.
  EXPECT_TRUE(p::read_read_receipt(std::string_view(id_list(ack, 100, long_id, ack_tail))).has_value());
  const auto refused = p::read_read_receipt(std::string_view(id_list(ack, 101, long_id, ack_tail)));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "invalid length, expected at most 1048576 bytes of text");

  const std::string del = R"({"delete_conversation":false,"message_ids":)";
  // The delete request has its list behind another field and the same element bound applies.
  const auto deletion = p::read_delete_request(std::string_view(id_list(del, p::kMaxIdListElements + 1, "m", "}")));
  ASSERT_FALSE(deletion.has_value());
  EXPECT_EQ(deletion.error().message, "invalid length, expected at most 10000 elements");
}

// The padding alone is as long as the limit, so the text around it pushes the record over. The
// JSON is otherwise valid and `pad` is just an unknown key, which leaves size as the only ground
// for refusal.
TEST(RecordLimits, OversizedInputIsRefusedUpFront) {
  std::string big = R"({"message_ids":[],"timestamp":1,"pad":")";
  big.append(p::kMaxRecordInputBytes, 'a');
  big += "\"}";
  // Column 0 shows that the length was checked before any byte was parsed.
  EXPECT_EQ(read_error(big), "record too large at line 1 column 0");
}

}  // namespace

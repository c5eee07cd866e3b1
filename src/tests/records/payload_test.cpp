/*
 * Checks how a payload is put together and taken apart again. build_payload puts the kind's byte
 * in front of a body given as text or bytes, and classify_payload splits such a buffer into kind
 * byte, known kind and body. The tests fix the byte for each listed kind, then feed both built and
 * handwritten payloads to the classifier. The last test joins the steps: a written record becomes
 * a body, is wrapped, classified and read back from the classified bytes.
 */
#include <gtest/gtest.h>

#include "zolv_desktop_lib/protocol.hpp"

namespace p = zolv_desktop_lib::protocol;
using p::WireKind;

namespace {

TEST(Payload, BuildsKindThenBody) {
  EXPECT_EQ(p::build_payload(WireKind::KIND_TYPING_STARTED), (p::Bytes{12}));
  EXPECT_EQ(p::build_payload(p::typing_kind(true)), (p::Bytes{12}));
  EXPECT_EQ(p::build_payload(p::typing_kind(false)), (p::Bytes{13}));
  const std::string body = p::write_delete_request({{}, true});
  const p::Bytes payload = p::build_payload(WireKind::KIND_DELETE_CONVERSATION, body);
  ASSERT_EQ(payload.size(), body.size() + 1);
  EXPECT_EQ(payload[0], 10);
  EXPECT_EQ(std::string(payload.begin() + 1, payload.end()), body);
  // The trailing zero byte must survive, so the body length has to come from the container and not
  // from a terminator.
  const p::Bytes envelope{0xde, 0xad, 0x00};
  EXPECT_EQ(p::build_payload(WireKind::KIND_ENCRYPTED_TEXT, envelope), (p::Bytes{5, 0xde, 0xad, 0x00}));
  EXPECT_EQ(p::build_payload(WireKind::KIND_SCREENSHOT_ALERT, std::string_view("conv-1")),
            (p::Bytes{50, 'c', 'o', 'n', 'v', '-', '1'}));
}

TEST(Payload, KindValues) {
  const std::pair<WireKind, int> table[] = {
      {WireKind::KIND_HANDSHAKE_INIT, 3},    {WireKind::KIND_HANDSHAKE_ACK, 4},
      {WireKind::KIND_ENCRYPTED_TEXT, 5},    {WireKind::KIND_FILE_METADATA, 6},
      {WireKind::KIND_FILE_CHUNK, 7},        {WireKind::KIND_DELIVERY_ACK, 8},
      {WireKind::KIND_READ_RECEIPT, 9},      {WireKind::KIND_DELETE_CONVERSATION, 10},
      {WireKind::KIND_DELETE_MESSAGES, 11},  {WireKind::KIND_TYPING_STARTED, 12},
      {WireKind::KIND_TYPING_STOPPED, 13},   {WireKind::KIND_PRESENCE, 14},
      {WireKind::KIND_REACTION, 16},         {WireKind::KIND_SCREENSHOT_ALERT, 50},
  };
  for (auto [kind, value] : table) EXPECT_EQ(p::to_byte(kind), value);
}

TEST(Payload, Classifies) {
  EXPECT_EQ(p::classify_payload({}).payload_class, p::PayloadClass::Empty);
  // 50 counts as unknown here although build_payload writes it for KIND_SCREENSHOT_ALERT, so a
  // kind that can be built need not be one that classifies. The raw byte stays available in
  // kind_byte while kind is empty.
  for (int unknown : {0, 1, 2, 15, 17, 50, 255}) {
    const p::Bytes payload{static_cast<std::uint8_t>(unknown), '{', '}'};
    const auto c = p::classify_payload(payload);
    EXPECT_EQ(c.payload_class, p::PayloadClass::Unknown) << unknown;
    EXPECT_EQ(c.kind_byte, unknown);
    EXPECT_FALSE(c.kind.has_value());
  }
  // The accepted kinds run from 3 to 16 with a gap at 15. A lone kind byte is enough to be Known
  // and gives an empty body.
  for (int known = 3; known <= 16; ++known) {
    if (known == 15) continue;
    const p::Bytes payload{static_cast<std::uint8_t>(known)};
    const auto c = p::classify_payload(payload);
    EXPECT_EQ(c.payload_class, p::PayloadClass::Known) << known;
    ASSERT_TRUE(c.kind.has_value());
    EXPECT_EQ(p::to_byte(*c.kind), known);
    EXPECT_TRUE(c.body.empty());
  }
  // A typing payload may carry bytes; they are the body, and the kind still holds.
  const p::Bytes typing{12, 1, 2};
  const auto c = p::classify_payload(typing);
  EXPECT_EQ(c.kind, WireKind::KIND_TYPING_STARTED);
  EXPECT_EQ(c.body.size(), 2u);
  // The body points into the payload's own storage, one byte in, so the payload must outlive the
  // classification.
  EXPECT_EQ(c.body.data(), typing.data() + 1);
}

TEST(Payload, BodiesReadFromBytes) {
  const p::Bytes payload = p::build_payload(WireKind::KIND_DELIVERY_ACK, p::write_delivery_ack({{"m"}, 9}));
  const auto c = p::classify_payload(payload);
  EXPECT_EQ(p::read_delivery_ack(c.body), (p::DeliveryAck{{"m"}, 9}));
  // A kind 8 body that is not JSON or lacks a field does not read.
  const p::Bytes junk{8, 'n', 'o', 'p', 'e'};
  EXPECT_FALSE(p::read_delivery_ack(p::classify_payload(junk).body).has_value());
  const p::Bytes no_timestamp = p::build_payload(WireKind::KIND_DELIVERY_ACK, std::string_view(R"({"message_ids":[]})"));
  EXPECT_FALSE(p::read_delivery_ack(p::classify_payload(no_timestamp).body).has_value());
}

}  // namespace

// Every record reader, reached the way a peer reaches it: the first byte picks the kind and the
// rest is the body. Bytes 0 and 1 select the invite reader and the stored invite list instead.
// A record that reads must write back to text that reads to the same record.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "zolv_desktop_lib/protocol.hpp"

namespace p = zolv_desktop_lib::protocol;

namespace {

template <typename T, typename Read, typename Write>
void round_trip(std::span<const std::uint8_t> body, Read read, Write write) {
  auto first = read(body);
  if (!first) {
    const auto& e = first.error();
    if (e.line < 1 || e.column > body.size() || e.message.empty()) std::abort();
    return;
  }
  const std::string text = write(*first);
  auto second = read(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  if (!second || !(*second == *first)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  if (!input.empty() && input[0] == 0) {
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    auto invite = p::parse_group_invite(text);
    if (invite) {
      (void)p::check_invite_expiry(*invite);
      if (p::joined_group_name(*invite).size() > 6 + 8 * 4) std::abort();
    }
    return 0;
  }
  if (!input.empty() && input[0] == 1) {
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    auto list = p::read_group_invite_links(text);
    if (list && p::read_group_invite_links(p::write_group_invite_links(*list)) != list) std::abort();
    return 0;
  }
  const auto payload = p::classify_payload(input);
  if (payload.payload_class != p::PayloadClass::Known) return 0;
  const auto body = payload.body;
  using K = p::WireKind;
  switch (*payload.kind) {
    case K::KIND_HANDSHAKE_INIT:
      round_trip<p::HandshakeInit>(body, [](auto b) { return p::read_handshake_init(b); }, p::write_handshake_init);
      break;
    case K::KIND_HANDSHAKE_ACK:
      round_trip<p::HandshakeAck>(body, [](auto b) { return p::read_handshake_ack(b); }, p::write_handshake_ack);
      break;
    case K::KIND_FILE_METADATA:
      round_trip<p::FileMetadata>(body, [](auto b) { return p::read_file_metadata(b); }, p::write_file_metadata);
      break;
    case K::KIND_FILE_CHUNK:
      round_trip<p::FileChunk>(body, [](auto b) { return p::read_file_chunk(b); }, p::write_file_chunk);
      break;
    case K::KIND_DELIVERY_ACK:
      round_trip<p::DeliveryAck>(body, [](auto b) { return p::read_delivery_ack(b); }, p::write_delivery_ack);
      break;
    case K::KIND_READ_RECEIPT:
      round_trip<p::ReadReceipt>(body, [](auto b) { return p::read_read_receipt(b); }, p::write_read_receipt);
      break;
    case K::KIND_DELETE_CONVERSATION:
    case K::KIND_DELETE_MESSAGES:
      round_trip<p::DeleteRequest>(body, [](auto b) { return p::read_delete_request(b); }, p::write_delete_request);
      break;
    case K::KIND_PRESENCE:
      (void)p::read_presence_update(body);
      break;
    case K::KIND_REACTION:
      round_trip<p::MessageReaction>(body, [](auto b) { return p::read_message_reaction(b); },
                                     p::write_message_reaction);
      break;
    default:
      // Kinds without a JSON body (typing, encrypted text) carry nothing for these readers;
      // use them for the bare bundle reader so it is reached on its own as well.
      round_trip<p::PeerKeyBundle>(body, [](auto b) { return p::read_peer_key_bundle(b); },
                                   p::write_peer_key_bundle);
      break;
  }
  return 0;
}

// Record readers (being filled in).
#include "zolv_desktop_lib/protocol.hpp"

namespace zolv_desktop_lib::protocol {

std::string RecordError::to_string() const {
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

namespace {
std::string_view as_text(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}
template <typename T>
ReadResult<T> pending(std::string_view) {
  return std::unexpected(RecordError{"EOF while parsing a value", 1, 0});
}
}  // namespace

#define ZOLV_READER(Type, name)                                                      \
  ReadResult<Type> name(std::string_view text) { return pending<Type>(text); }      \
  ReadResult<Type> name(std::span<const std::uint8_t> bytes) { return name(as_text(bytes)); }

ZOLV_READER(PeerKeyBundle, read_peer_key_bundle)
ZOLV_READER(HandshakeInit, read_handshake_init)
ZOLV_READER(HandshakeAck, read_handshake_ack)
ZOLV_READER(DeliveryAck, read_delivery_ack)
ZOLV_READER(ReadReceipt, read_read_receipt)
ZOLV_READER(DeleteRequest, read_delete_request)
ZOLV_READER(MessageReaction, read_message_reaction)
ZOLV_READER(PresenceUpdate, read_presence_update)
ZOLV_READER(FileMetadata, read_file_metadata)
ZOLV_READER(FileChunk, read_file_chunk)
ZOLV_READER(GroupInviteLink, read_group_invite_link)
ReadResult<std::vector<GroupInviteLink>> read_group_invite_links(std::string_view text) {
  return pending<std::vector<GroupInviteLink>>(text);
}

}  // namespace zolv_desktop_lib::protocol

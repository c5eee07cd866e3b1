#pragma once
// Records that peers exchange (and the invite users hand around), plus the kind byte that
// opens every payload. Writers emit compact JSON in field order; readers are strict and give
// the same error texts whatever JSON library the peer was built on.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <zolv_crypto/secret.hpp>

namespace zolv_desktop_lib::protocol {

using Bytes = std::vector<std::uint8_t>;

// ---------------------------------------------------------------------------------------------
// Payload kinds

enum class WireKind : std::uint8_t {
  KIND_HANDSHAKE_INIT = 3,
  KIND_HANDSHAKE_ACK = 4,
  KIND_ENCRYPTED_TEXT = 5,
  KIND_FILE_METADATA = 6,
  KIND_FILE_CHUNK = 7,
  KIND_DELIVERY_ACK = 8,
  KIND_READ_RECEIPT = 9,
  KIND_DELETE_CONVERSATION = 10,
  KIND_DELETE_MESSAGES = 11,
  KIND_TYPING_STARTED = 12,
  KIND_TYPING_STOPPED = 13,
  KIND_PRESENCE = 14,
  KIND_REACTION = 16,
  KIND_SCREENSHOT_ALERT = 50,
};

constexpr std::uint8_t to_byte(WireKind kind) { return static_cast<std::uint8_t>(kind); }

// The kind a received payload is dispatched on: 3..16 except 15. Kind 50 is sent but never
// dispatched, so it counts as unknown on the receiving side.
constexpr bool is_dispatched_kind(std::uint8_t value) {
  return value >= 3 && value <= 16 && value != 15;
}

// 12 when typing, 13 when not.
constexpr WireKind typing_kind(bool is_typing) {
  return static_cast<WireKind>(13 ^ (is_typing ? 1 : 0));
}

// Kind byte followed by the body, nothing else.
Bytes build_payload(WireKind kind, std::span<const std::uint8_t> body = {});
Bytes build_payload(WireKind kind, std::string_view body);

enum class PayloadClass {
  Empty,    // zero bytes: "[ZOLV] Received invalid wire message from {}"
  Unknown,  // "[ZOLV] Unknown wire message type {} from {}"
  Known,    // dispatch on `kind`
};

struct ClassifiedPayload {
  PayloadClass payload_class = PayloadClass::Empty;
  std::uint8_t kind_byte = 0;           // meaningful unless Empty
  std::optional<WireKind> kind;          // set only when Known
  std::span<const std::uint8_t> body;   // the bytes after the kind byte (views the input)
};

ClassifiedPayload classify_payload(std::span<const std::uint8_t> payload);

// ---------------------------------------------------------------------------------------------
// Reader errors

struct RecordError {
  std::string message;      // e.g. "missing field `timestamp`"
  std::size_t line = 1;     // 1-based
  std::size_t column = 0;   // bytes read on that line where reading stopped
  // "{message} at line {line} column {column}"
  std::string to_string() const;
  bool operator==(const RecordError&) const = default;
};

template <typename T>
using ReadResult = std::expected<T, RecordError>;

// Largest record text a reader takes: a peer's request is never longer (16 MiB), so this only
// refuses input that could not have come over the wire. The stored invite list is exempt.
inline constexpr std::size_t kMaxRecordInputBytes = 16u * 1024u * 1024u;
inline constexpr std::size_t kMaxNestingDepth = 127;
// Identifier lists (receipts, deletions): far more messages than one screen marks or deletes at
// once, and a bound on what a peer's list may cost once read (a 16 MiB list of empty texts
// would otherwise take some 256 MiB).
inline constexpr std::size_t kMaxIdListElements = 10'000;
inline constexpr std::size_t kMaxIdListBytes = 1024 * 1024;

// ---------------------------------------------------------------------------------------------
// Handshake records

struct PeerKeyBundle {
  Bytes dh_public;
  Bytes verifying_key;
  Bytes signed_prekey;
  std::optional<std::string> display_name;
  bool operator==(const PeerKeyBundle&) const = default;
};

struct HandshakeInit {
  PeerKeyBundle sender_bundle;
  Bytes ephemeral_public;
  bool operator==(const HandshakeInit&) const = default;
};

struct HandshakeAck {
  PeerKeyBundle responder_bundle;
  Bytes ratchet_public;
  bool operator==(const HandshakeAck&) const = default;
};

// ---------------------------------------------------------------------------------------------
// Message, file and invite records

struct DeliveryAck {
  std::vector<std::string> message_ids;
  std::uint64_t timestamp = 0;
  bool operator==(const DeliveryAck&) const = default;
};

struct ReadReceipt {
  std::vector<std::string> message_ids;
  std::uint64_t timestamp = 0;
  bool operator==(const ReadReceipt&) const = default;
};

struct DeleteRequest {
  std::vector<std::string> message_ids;
  bool delete_conversation = false;
  bool operator==(const DeleteRequest&) const = default;
};

struct MessageReaction {
  std::string message_id;
  std::string emoji;
  bool remove = false;
  bool operator==(const MessageReaction&) const = default;
};

// Read only: nothing in this system sends one.
struct PresenceUpdate {
  std::string status;
  std::uint64_t timestamp = 0;
  bool operator==(const PresenceUpdate&) const = default;
};

struct FileMetadata {
  std::string transfer_id;
  std::string filename;
  std::string mime_type;
  std::uint64_t total_size = 0;
  std::uint32_t chunk_count = 0;
  std::string file_hash;
  bool operator==(const FileMetadata&) const = default;
};

struct FileChunk {
  std::string transfer_id;
  std::uint32_t chunk_index = 0;
  std::string chunk_hash;
  std::string data_base64;
  bool operator==(const FileChunk&) const = default;
};

struct GroupInviteLink {
  std::string group_id;
  std::string encrypted_group_key;
  std::string created_by;
  std::uint64_t expires_at = 0;
  std::string invite_token;
  bool operator==(const GroupInviteLink&) const = default;
};

// ---------------------------------------------------------------------------------------------
// Writers: compact JSON, keys in field order. They cannot fail.

std::string write_peer_key_bundle(const PeerKeyBundle& record);
std::string write_handshake_init(const HandshakeInit& record);
std::string write_handshake_ack(const HandshakeAck& record);
std::string write_delivery_ack(const DeliveryAck& record);
std::string write_read_receipt(const ReadReceipt& record);
std::string write_delete_request(const DeleteRequest& record);
std::string write_message_reaction(const MessageReaction& record);
std::string write_file_metadata(const FileMetadata& record);
std::string write_file_chunk(const FileChunk& record);
std::string write_group_invite_link(const GroupInviteLink& record);
// A JSON array of invites, commas between them and no whitespace.
std::string write_group_invite_links(std::span<const GroupInviteLink> records);

// Readers: object or array form, from text or from payload bytes.

ReadResult<PeerKeyBundle> read_peer_key_bundle(std::string_view text);
ReadResult<PeerKeyBundle> read_peer_key_bundle(std::span<const std::uint8_t> bytes);
ReadResult<HandshakeInit> read_handshake_init(std::string_view text);
ReadResult<HandshakeInit> read_handshake_init(std::span<const std::uint8_t> bytes);
ReadResult<HandshakeAck> read_handshake_ack(std::string_view text);
ReadResult<HandshakeAck> read_handshake_ack(std::span<const std::uint8_t> bytes);
ReadResult<DeliveryAck> read_delivery_ack(std::string_view text);
ReadResult<DeliveryAck> read_delivery_ack(std::span<const std::uint8_t> bytes);
ReadResult<ReadReceipt> read_read_receipt(std::string_view text);
ReadResult<ReadReceipt> read_read_receipt(std::span<const std::uint8_t> bytes);
ReadResult<DeleteRequest> read_delete_request(std::string_view text);
ReadResult<DeleteRequest> read_delete_request(std::span<const std::uint8_t> bytes);
ReadResult<MessageReaction> read_message_reaction(std::string_view text);
ReadResult<MessageReaction> read_message_reaction(std::span<const std::uint8_t> bytes);
ReadResult<PresenceUpdate> read_presence_update(std::string_view text);
ReadResult<PresenceUpdate> read_presence_update(std::span<const std::uint8_t> bytes);
ReadResult<FileMetadata> read_file_metadata(std::string_view text);
ReadResult<FileMetadata> read_file_metadata(std::span<const std::uint8_t> bytes);
ReadResult<FileChunk> read_file_chunk(std::string_view text);
ReadResult<FileChunk> read_file_chunk(std::span<const std::uint8_t> bytes);
ReadResult<GroupInviteLink> read_group_invite_link(std::string_view text);
ReadResult<GroupInviteLink> read_group_invite_link(std::span<const std::uint8_t> bytes);
// A JSON array of invites (each in either form); our own stored list, so no size bound.
ReadResult<std::vector<GroupInviteLink>> read_group_invite_links(std::string_view text);

// ---------------------------------------------------------------------------------------------
// Group invites

inline constexpr std::uint64_t kInviteLifetimeMillis = 604'800'000;  // seven days

// 32 lower-case hexadecimal digits: a version-4 UUID without hyphens.
bool is_valid_invite_token(std::string_view token);
// A fresh token drawn from the injectable random source.
std::string new_invite_token();

// Reads an invite handed over as text and checks its token; errors read
// "Invalid invite data: {}".
std::expected<GroupInviteLink, std::string> parse_group_invite(std::string_view text);
// Valid when `expires_at` is 0, when the clock reads before the epoch, or when `expires_at` is
// at least the current Unix millisecond (injectable clock); else "Invite link has expired".
std::expected<void, std::string> check_invite_expiry(const GroupInviteLink& invite);
// The joined group's contact identifier: "group-{invite_token}".
std::string joined_group_contact_id(const GroupInviteLink& invite);
// The joined conversation is named by the group identifier itself.
std::string joined_group_conversation_id(const GroupInviteLink& invite);
// "Group {first 8 characters of group_id}"
std::string joined_group_name(const GroupInviteLink& invite);

// The invite key: BLAKE3 in its derive-key mode, context "zolv-group-invite-v1", over the
// token's ASCII bytes. Whoever holds the invite can derive it; it seals, it does not hide.
zolv_crypto::SecretArray<32> derive_invite_key(std::string_view invite_token);
// `encrypted_group_key`: AES-256-GCM of the group identifier under the invite key, nonce = the
// key's first 12 bytes, no associated data; ciphertext and tag in lower-case hex. Error
// "Encrypt group key: {}".
std::expected<std::string, std::string> seal_group_id(std::string_view group_id, std::string_view invite_token);

}  // namespace zolv_desktop_lib::protocol

// Record readers: object and array form, strict, with the error texts peers expect.
#include "zolv_desktop_lib/protocol.hpp"
#include "zolv_desktop_lib/strict_json.hpp"

#include <array>
#include <limits>

namespace zolv_desktop_lib::protocol {

using strict_json::FieldShape;
using strict_json::Reader;
using strict_json::RecordShape;

std::string RecordError::to_string() const {
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

namespace {

constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// A view, not a copy: the bytes must outlive it. Nothing is checked here; malformed text is left
// to the Reader.
std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Runs `read_value` over the whole input and insists on nothing but whitespace after it.
template <typename T, typename F>
ReadResult<T> read_whole(std::string_view text, F&& read_value,
                         std::size_t max_input = kMaxRecordInputBytes) {
  if (text.size() > max_input) {
    // Larger than any request a peer may send; refused before any work.
    return std::unexpected(RecordError{"record too large", 1, 0});
  }
  // The getters report errors by throwing strict_json::Failure from any depth. It is caught here
  // and becomes a RecordError with its position, and the half-filled record is dropped. Other
  // exceptions, such as a failed allocation, pass through to the caller.
  try {
    Reader reader(text);
    T value = read_value(reader);
    reader.end();
    return value;
  } catch (const strict_json::Failure& failure) {
    return std::unexpected(RecordError{failure.message, failure.line, failure.column});
  }
}

// A field's place in such a table is the index its getter receives, so table and getter must be
// reordered together. In this one display_name, flagged with true, is read by
// read_optional_string.
constexpr std::array kBundleFields{FieldShape{"dh_public"}, FieldShape{"verifying_key"},
                                   FieldShape{"signed_prekey"}, FieldShape{"display_name", true}};
// The texts here are the wording for errors about the record, and the second one repeats the
// number of fields: keep it in step when a field is added.
constexpr RecordShape kBundle{"struct PeerKeyBundle", "struct PeerKeyBundle with 4 elements", kBundleFields};

constexpr std::array kInitFields{FieldShape{"sender_bundle"}, FieldShape{"ephemeral_public"}};
constexpr RecordShape kInit{"struct HandshakeInit", "struct HandshakeInit with 2 elements", kInitFields};

constexpr std::array kAckFields{FieldShape{"responder_bundle"}, FieldShape{"ratchet_public"}};
constexpr RecordShape kAck{"struct HandshakeAck", "struct HandshakeAck with 2 elements", kAckFields};

// One field table for two records; each still has its own shape, so that errors name the right
// one.
constexpr std::array kIdsTimestampFields{FieldShape{"message_ids"}, FieldShape{"timestamp"}};
constexpr RecordShape kDeliveryAck{"struct DeliveryAck", "struct DeliveryAck with 2 elements",
                                  kIdsTimestampFields};
constexpr RecordShape kReadReceipt{"struct ReadReceipt", "struct ReadReceipt with 2 elements",
                                  kIdsTimestampFields};

constexpr std::array kDeleteFields{FieldShape{"message_ids"}, FieldShape{"delete_conversation"}};
constexpr RecordShape kDelete{"struct DeleteRequest", "struct DeleteRequest with 2 elements", kDeleteFields};

constexpr std::array kReactionFields{FieldShape{"message_id"}, FieldShape{"emoji"}, FieldShape{"remove"}};
constexpr RecordShape kReaction{"struct MessageReaction", "struct MessageReaction with 3 elements",
                               kReactionFields};

constexpr std::array kPresenceFields{FieldShape{"status"}, FieldShape{"timestamp"}};
constexpr RecordShape kPresence{"struct PresenceUpdate", "struct PresenceUpdate with 2 elements",
                               kPresenceFields};

constexpr std::array kMetadataFields{FieldShape{"transfer_id"}, FieldShape{"filename"},
                                     FieldShape{"mime_type"},   FieldShape{"total_size"},
                                     FieldShape{"chunk_count"}, FieldShape{"file_hash"}};
constexpr RecordShape kMetadata{"struct FileMetadata", "struct FileMetadata with 6 elements", kMetadataFields};

constexpr std::array kChunkFields{FieldShape{"transfer_id"}, FieldShape{"chunk_index"},
                                  FieldShape{"chunk_hash"}, FieldShape{"data_base64"}};
constexpr RecordShape kChunk{"struct FileChunk", "struct FileChunk with 4 elements", kChunkFields};

constexpr std::array kInviteFields{FieldShape{"group_id"}, FieldShape{"encrypted_group_key"},
                                   FieldShape{"created_by"}, FieldShape{"expires_at"},
                                   FieldShape{"invite_token"}};
constexpr RecordShape kInvite{"struct GroupInviteLink", "struct GroupInviteLink with 5 elements",
                             kInviteFields};

// read_record calls back with a field's index, and the callback reads that field's value from the
// same Reader. The last field is taken by default, so a field added to the table needs its own
// case, or its value would land in display_name.
PeerKeyBundle get_bundle(Reader& r) {
  PeerKeyBundle b;
  r.read_record(kBundle, [&](std::size_t i) {
    switch (i) {
      case 0: b.dh_public = r.read_bytes(); break;
      case 1: b.verifying_key = r.read_bytes(); break;
      case 2: b.signed_prekey = r.read_bytes(); break;
      default: b.display_name = r.read_optional_string(); break;
    }
  });
  return b;
}

HandshakeInit get_init(Reader& r) {
  HandshakeInit v;
  r.read_record(kInit, [&](std::size_t i) {
    // The nested bundle is read with the same Reader, so an error inside it carries its position
    // in the whole input, not one relative to the bundle.
    if (i == 0) v.sender_bundle = get_bundle(r);
    else v.ephemeral_public = r.read_bytes();
  });
  return v;
}

HandshakeAck get_ack(Reader& r) {
  HandshakeAck v;
  r.read_record(kAck, [&](std::size_t i) {
    if (i == 0) v.responder_bundle = get_bundle(r);
    else v.ratchet_public = r.read_bytes();
  });
  return v;
}

// Serves DeliveryAck and ReadReceipt, which have the same two members. The shape is a parameter
// because the type alone does not select the error texts.
template <typename T>
T get_ids_timestamp(Reader& r, const RecordShape& shape) {
  T v;
  r.read_record(shape, [&](std::size_t i) {
    // The list is read under two limits, one on the number of ids and one on bytes, on top of the
    // size limit read_whole puts on the whole input.
    if (i == 0) v.message_ids = r.read_string_list(kMaxIdListElements, kMaxIdListBytes);
    else v.timestamp = r.read_unsigned(kU64Max, "u64");
  });
  return v;
}

DeleteRequest get_delete(Reader& r) {
  DeleteRequest v;
  r.read_record(kDelete, [&](std::size_t i) {
    if (i == 0) v.message_ids = r.read_string_list(kMaxIdListElements, kMaxIdListBytes);
    else v.delete_conversation = r.read_bool();
  });
  return v;
}

// The emoji is taken as any string; whether it is one that can be shown is for the caller to
// decide.
MessageReaction get_reaction(Reader& r) {
  MessageReaction v;
  r.read_record(kReaction, [&](std::size_t i) {
    switch (i) {
      case 0: v.message_id = r.read_string(); break;
      case 1: v.emoji = r.read_string(); break;
      default: v.remove = r.read_bool(); break;
    }
  });
  return v;
}

// The status is kept as text and not compared with a list of known values, so callers must expect
// unknown ones.
PresenceUpdate get_presence(Reader& r) {
  PresenceUpdate v;
  r.read_record(kPresence, [&](std::size_t i) {
    if (i == 0) v.status = r.read_string();
    else v.timestamp = r.read_unsigned(kU64Max, "u64");
  });
  return v;
}

// Reads the values only: total_size and chunk_count are not checked against each other, and the
// filename is passed on as the sender wrote it. Callers must check both before using them.
FileMetadata get_metadata(Reader& r) {
  FileMetadata v;
  r.read_record(kMetadata, [&](std::size_t i) {
    switch (i) {
      case 0: v.transfer_id = r.read_string(); break;
      case 1: v.filename = r.read_string(); break;
      case 2: v.mime_type = r.read_string(); break;
      case 3: v.total_size = r.read_unsigned(kU64Max, "u64"); break;
      // The limit passed to read_unsigned is what makes the cast lossless: 4294967296 would
      // otherwise become 0 chunks.
      case 4: v.chunk_count = static_cast<std::uint32_t>(r.read_unsigned(kU32Max, "u32")); break;
      default: v.file_hash = r.read_string(); break;
    }
  });
  return v;
}

// The data stays base64 text and is neither decoded nor compared with chunk_hash, and chunk_index
// is not held against the chunk_count of the metadata. The code that assembles the file has to do
// that.
FileChunk get_chunk(Reader& r) {
  FileChunk v;
  r.read_record(kChunk, [&](std::size_t i) {
    switch (i) {
      case 0: v.transfer_id = r.read_string(); break;
      case 1: v.chunk_index = static_cast<std::uint32_t>(r.read_unsigned(kU32Max, "u32")); break;
      case 2: v.chunk_hash = r.read_string(); break;
      default: v.data_base64 = r.read_string(); break;
    }
  });
  return v;
}

// expires_at is read but not compared with a clock, so an expired invite is read like any other.
GroupInviteLink get_invite(Reader& r) {
  GroupInviteLink v;
  r.read_record(kInvite, [&](std::size_t i) {
    switch (i) {
      case 0: v.group_id = r.read_string(); break;
      case 1: v.encrypted_group_key = r.read_string(); break;
      case 2: v.created_by = r.read_string(); break;
      case 3: v.expires_at = r.read_unsigned(kU64Max, "u64"); break;
      default: v.invite_token = r.read_string(); break;
    }
  });
  return v;
}

}  // namespace

// Defines two overloads for each record, one for text and one for raw bytes, which forwards to the
// first; size limit and error handling are therefore the same for both. It fits getters that take
// nothing but the Reader.
#define ZOLV_RECORD_READER(Type, name, get)                                           \
  ReadResult<Type> name(std::string_view text) { return read_whole<Type>(text, get); } \
  ReadResult<Type> name(std::span<const std::uint8_t> bytes) { return name(as_text(bytes)); }

ZOLV_RECORD_READER(PeerKeyBundle, read_peer_key_bundle, get_bundle)
ZOLV_RECORD_READER(HandshakeInit, read_handshake_init, get_init)
ZOLV_RECORD_READER(HandshakeAck, read_handshake_ack, get_ack)
ZOLV_RECORD_READER(DeleteRequest, read_delete_request, get_delete)
ZOLV_RECORD_READER(MessageReaction, read_message_reaction, get_reaction)
ZOLV_RECORD_READER(PresenceUpdate, read_presence_update, get_presence)
ZOLV_RECORD_READER(FileMetadata, read_file_metadata, get_metadata)
ZOLV_RECORD_READER(FileChunk, read_file_chunk, get_chunk)
ZOLV_RECORD_READER(GroupInviteLink, read_group_invite_link, get_invite)

#undef ZOLV_RECORD_READER

ReadResult<DeliveryAck> read_delivery_ack(std::string_view text) {
  // Written out instead of using the macro, because get_ids_timestamp also needs the shape; the
  // lambda supplies it. ReadReceipt below works the same way.
  return read_whole<DeliveryAck>(text, [](Reader& r) { return get_ids_timestamp<DeliveryAck>(r, kDeliveryAck); });
}
ReadResult<DeliveryAck> read_delivery_ack(std::span<const std::uint8_t> bytes) {
  return read_delivery_ack(as_text(bytes));
}
ReadResult<ReadReceipt> read_read_receipt(std::string_view text) {
  return read_whole<ReadReceipt>(text, [](Reader& r) { return get_ids_timestamp<ReadReceipt>(r, kReadReceipt); });
}
ReadResult<ReadReceipt> read_read_receipt(std::span<const std::uint8_t> bytes) {
  return read_read_receipt(as_text(bytes));
}

// Reads a sequence of invites in order, keeping duplicates; an empty one gives an empty vector.
// One malformed invite fails the whole list, since its Failure ends read_whole. With the size
// limit lifted, this must not be used on input from a peer.
ReadResult<std::vector<GroupInviteLink>> read_group_invite_links(std::string_view text) {
  return read_whole<std::vector<GroupInviteLink>>(text, [](Reader& r) {
    std::vector<GroupInviteLink> out;
    r.read_sequence([&] { out.push_back(get_invite(r)); });
    return out;
  }, std::numeric_limits<std::size_t>::max());  // our own stored list, never a peer's
}

}  // namespace zolv_desktop_lib::protocol

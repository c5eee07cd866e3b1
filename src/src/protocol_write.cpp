// Writers, payload framing, character-safe cutting and invite helpers.
#include "zolv_desktop_lib/protocol.hpp"

#include <cstring>
#include <zolv_runtime/text_time.hpp>

#include "zolv_crypto/clock.hpp"
#include "zolv_crypto/uuid.hpp"
#include "zolv_desktop_lib/json_text.hpp"

namespace zolv_desktop_lib::protocol {

namespace {

// Appends JSON text to one string, piece by piece. It does not track nesting, so the caller must
// balance the brackets and pass `first` as true for just the first key of an object. Two keys then
// give {"a":1,"b":2}; a wrong flag leaves a stray comma or drops a needed one.
class Writer {
 public:
  // Copies its text unescaped, so it suits brackets and commas; text values must go through
  // string().
  void raw(std::string_view s) { out_.append(s); }
  void key(std::string_view k, bool first) {
    if (!first) out_.push_back(',');
    string(k);
    out_.push_back(':');
  }
  void string(std::string_view s) { append_json_string(out_, s); }
  // An empty optional still writes a value, so the member stays in the object as null instead of
  // vanishing.
  void optional_string(const std::optional<std::string>& s) {
    if (s) string(*s);
    else out_.append("null");
  }
  // Writes the bytes as decimal numbers: 1 and 255 give [1,255], and an empty list gives [].
  void bytes(const Bytes& b) {
    out_.push_back('[');
    for (std::size_t i = 0; i < b.size(); ++i) {
      if (i) out_.push_back(',');
      out_.append(std::to_string(b[i]));
    }
    out_.push_back(']');
  }
  void strings(const std::vector<std::string>& list) {
    out_.push_back('[');
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i) out_.push_back(',');
      string(list[i]);
    }
    out_.push_back(']');
  }
  void number(std::uint64_t v) { out_.append(std::to_string(v)); }
  void flag(bool v) { out_.append(v ? "true" : "false"); }
  // Moves the text out, so it has to be the last call on a writer.
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

void put(Writer& w, const PeerKeyBundle& r) {
  w.raw("{");
  // The comma operator guarantees that the key is written before its value.
  w.key("dh_public", true), w.bytes(r.dh_public);
  w.key("verifying_key", false), w.bytes(r.verifying_key);
  w.key("signed_prekey", false), w.bytes(r.signed_prekey);
  w.key("display_name", false), w.optional_string(r.display_name);
  w.raw("}");
}

// Shared by delivery acks and read receipts, whose texts are identical for equal ids and times.
// The text alone cannot tell them apart; the kind has to travel beside it.
void put_ids_timestamp(Writer& w, const std::vector<std::string>& ids, std::uint64_t ts) {
  w.raw("{");
  w.key("message_ids", true), w.strings(ids);
  w.key("timestamp", false), w.number(ts);
  w.raw("}");
}

// Used for a single invite and for each element of a list, so both forms keep the same members in
// the same order.
void put(Writer& w, const GroupInviteLink& r) {
  w.raw("{");
  w.key("group_id", true), w.string(r.group_id);
  w.key("encrypted_group_key", false), w.string(r.encrypted_group_key);
  w.key("created_by", false), w.string(r.created_by);
  w.key("expires_at", false), w.number(r.expires_at);
  w.key("invite_token", false), w.string(r.invite_token);
  w.raw("}");
}

}  // namespace

std::string write_peer_key_bundle(const PeerKeyBundle& record) {
  Writer w;
  put(w, record);
  return w.take();
}

std::string write_handshake_init(const HandshakeInit& record) {
  Writer w;
  w.raw("{");
  w.key("sender_bundle", true), put(w, record.sender_bundle);
  w.key("ephemeral_public", false), w.bytes(record.ephemeral_public);
  w.raw("}");
  return w.take();
}

std::string write_handshake_ack(const HandshakeAck& record) {
  Writer w;
  w.raw("{");
  w.key("responder_bundle", true), put(w, record.responder_bundle);
  w.key("ratchet_public", false), w.bytes(record.ratchet_public);
  w.raw("}");
  return w.take();
}

std::string write_delivery_ack(const DeliveryAck& record) {
  Writer w;
  put_ids_timestamp(w, record.message_ids, record.timestamp);
  return w.take();
}

std::string write_read_receipt(const ReadReceipt& record) {
  Writer w;
  put_ids_timestamp(w, record.message_ids, record.timestamp);
  return w.take();
}

std::string write_delete_request(const DeleteRequest& record) {
  Writer w;
  w.raw("{");
  w.key("message_ids", true), w.strings(record.message_ids);
  w.key("delete_conversation", false), w.flag(record.delete_conversation);
  w.raw("}");
  return w.take();
}

std::string write_message_reaction(const MessageReaction& record) {
  Writer w;
  w.raw("{");
  w.key("message_id", true), w.string(record.message_id);
  w.key("emoji", false), w.string(record.emoji);
  w.key("remove", false), w.flag(record.remove);
  w.raw("}");
  return w.take();
}

std::string write_file_metadata(const FileMetadata& record) {
  Writer w;
  w.raw("{");
  w.key("transfer_id", true), w.string(record.transfer_id);
  w.key("filename", false), w.string(record.filename);
  w.key("mime_type", false), w.string(record.mime_type);
  w.key("total_size", false), w.number(record.total_size);
  w.key("chunk_count", false), w.number(record.chunk_count);
  w.key("file_hash", false), w.string(record.file_hash);
  w.raw("}");
  return w.take();
}

std::string write_file_chunk(const FileChunk& record) {
  Writer w;
  w.raw("{");
  w.key("transfer_id", true), w.string(record.transfer_id);
  w.key("chunk_index", false), w.number(record.chunk_index);
  w.key("chunk_hash", false), w.string(record.chunk_hash);
  w.key("data_base64", false), w.string(record.data_base64);
  w.raw("}");
  return w.take();
}

std::string write_group_invite_link(const GroupInviteLink& record) {
  Writer w;
  put(w, record);
  return w.take();
}

// No records give [], which is still valid JSON.
std::string write_group_invite_links(std::span<const GroupInviteLink> records) {
  Writer w;
  w.raw("[");
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i) w.raw(",");
    put(w, records[i]);
  }
  w.raw("]");
  return w.take();
}

// ---------------------------------------------------------------------------------------------

Bytes build_payload(WireKind kind, std::span<const std::uint8_t> body) {
  // One kind byte goes in front of the body, so a two-byte body makes a three-byte payload and an
  // empty body makes a payload of the kind byte alone.
  Bytes payload(body.size() + 1);
  payload[0] = to_byte(kind);
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!body.empty()) std::memcpy(payload.data() + 1, body.data(), body.size());
  return payload;
}

Bytes build_payload(WireKind kind, std::string_view body) {
  return build_payload(
      kind, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(body.data()),
                                          body.size()));
}

// The returned body is a view into `payload`, so the caller's buffer must outlive the result. An
// empty payload gives back the default-constructed result.
ClassifiedPayload classify_payload(std::span<const std::uint8_t> payload) {
  ClassifiedPayload out;
  if (payload.empty()) return out;
  out.kind_byte = payload[0];
  out.body = payload.subspan(1);
  if (is_dispatched_kind(out.kind_byte)) {
    out.payload_class = PayloadClass::Known;
    out.kind = static_cast<WireKind>(out.kind_byte);
  } else {
    // `kind` keeps its default here, since the byte matches no dispatched kind; read `kind_byte`
    // to learn what arrived.
    out.payload_class = PayloadClass::Unknown;
  }
  return out;
}

// ---------------------------------------------------------------------------------------------

bool is_valid_invite_token(std::string_view token) {
  // Exactly 32 characters from 0-9 and a-f pass. Upper-case digits and hyphens are refused, so a
  // token has one spelling.
  if (token.size() != 32) return false;
  for (char c : token) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// A UUID in text form has 36 characters, four of them hyphens; dropping those leaves the 32 that
// is_valid_invite_token asks for.
std::string new_invite_token() {
  std::string token = zolv_crypto::new_uuid_v4();
  std::erase(token, '-');
  return token;
}

// Checks the JSON first and the token second. Expiry is not looked at here; check_invite_expiry is
// a separate call.
std::expected<GroupInviteLink, std::string> parse_group_invite(std::string_view text) {
  auto invite = read_group_invite_link(text);
  if (!invite) return std::unexpected("Invalid invite data: " + invite.error().to_string());
  if (!is_valid_invite_token(invite->invite_token)) {
    // The token becomes part of an identifier and a stored key; only the form we issue passes.
    return std::unexpected(std::string(
        "Invalid invite data: invite_token must be 32 lower-case hexadecimal digits"));
  }
  return std::move(*invite);
}

std::expected<void, std::string> check_invite_expiry(const GroupInviteLink& invite) {
  // Zero stands for an invite that does not expire.
  if (invite.expires_at == 0) return {};
  const std::int64_t now = zolv_crypto::now_unix_millis();
  // A clock set before 1970 gives a negative time, which the cast below would turn into a huge
  // number, making every dated invite look expired.
  if (now < 0) return {};
  // Both sides are Unix milliseconds, and the test is strict: at exactly `expires_at` the invite
  // still passes.
  if (static_cast<std::uint64_t>(now) > invite.expires_at) {
    return std::unexpected(std::string("Invite link has expired"));
  }
  return {};
}

// Built from the token while the conversation id is the group id, so two invites to one group give
// two contact ids but the same conversation.
std::string joined_group_contact_id(const GroupInviteLink& invite) {
  return "group-" + invite.invite_token;
}

std::string joined_group_conversation_id(const GroupInviteLink& invite) {
  return invite.group_id;
}

std::string joined_group_name(const GroupInviteLink& invite) {
  // Cuts by characters and not by bytes, so a multi-byte character is not split. A group id of
  // "abcdefghij" gives "Group abcdefgh".
  return "Group " + std::string(zolv_runtime::utf8_prefix_chars(invite.group_id, 8));
}

}  // namespace zolv_desktop_lib::protocol

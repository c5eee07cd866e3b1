/*
 * Translates identify messages between IdentifyInfo and protobuf bytes, with or without a varint
 * length prefix, and checks the key a message carries. The frame functions wrap the plain ones:
 * encoding puts the body's size in front, and decoding waits for the whole body before it passes
 * on exactly that slice. Decoding only parses; whether the public key belongs to the peer is
 * settled separately by check_identify_key. No state is kept between calls.
 */
#include "zolv_p2p/identify.hpp"

#include "protobuf.hpp"
#include "zolv_p2p/varint.hpp"

namespace zolv_p2p {
namespace {

IdentifyError err(std::string m) { return IdentifyError{std::move(m)}; }

std::string as_string(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }

}  // namespace

std::vector<uint8_t> encode_identify(const IdentifyInfo& info) {
  std::vector<uint8_t> out;
  // An empty key is left out rather than written as a zero-length field; the optional fields below
  // are likewise written only when set.
  if (!info.public_key.empty()) pb::write_bytes_field(out, 1, info.public_key);
  for (const auto& a : info.listen_addrs) pb::write_bytes_field(out, 2, a.to_bytes());
  for (const auto& p : info.protocols) pb::write_string_field(out, 3, p);
  if (info.observed_addr) pb::write_bytes_field(out, 4, info.observed_addr->to_bytes());
  if (info.protocol_version) pb::write_string_field(out, 5, *info.protocol_version);
  if (info.agent_version) pb::write_string_field(out, 6, *info.agent_version);
  return out;
}

std::expected<IdentifyInfo, IdentifyError> decode_identify(std::span<const uint8_t> message) {
  if (message.size() > kMaxIdentifyMessage) return std::unexpected(err("identify message too large"));
  IdentifyInfo info;
  pb::Reader reader(message);
  while (auto f = reader.next()) {
    // A wrong wire type under a known number rejects the whole message, while unknown numbers are
    // skipped whatever their type.
    const bool bytes = f->type == pb::LengthDelimited;
    switch (f->number) {
      case 1:
        if (!bytes) return std::unexpected(err("identify field 1 has the wrong type"));
        // A repeated field 1 replaces the earlier key, whereas fields 2 and 3 accumulate.
        info.public_key.assign(f->bytes.begin(), f->bytes.end());
        break;
      case 2:
        if (!bytes) return std::unexpected(err("identify field 2 has the wrong type"));
        // A peer may announce transports we do not know; keep the ones we can read.
        if (auto a = Multiaddr::from_bytes(f->bytes)) info.listen_addrs.push_back(std::move(*a));
        break;
      case 3:
        if (!bytes) return std::unexpected(err("identify field 3 has the wrong type"));
        info.protocols.push_back(as_string(f->bytes));
        break;
      case 4:
        if (!bytes) return std::unexpected(err("identify field 4 has the wrong type"));
        if (auto a = Multiaddr::from_bytes(f->bytes)) {
          info.observed_addr = std::move(*a);
        } else {
          // The last field 4 decides, even if unreadable: a good address followed by one that does
          // not parse leaves none.
          info.observed_addr.reset();
        }
        break;
      case 5:
        if (!bytes) return std::unexpected(err("identify field 5 has the wrong type"));
        info.protocol_version = as_string(f->bytes);
        break;
      case 6:
        if (!bytes) return std::unexpected(err("identify field 6 has the wrong type"));
        info.agent_version = as_string(f->bytes);
        break;
      default:  // 8 (signed peer record) and anything newer
        break;
    }
  }
  // The loop also ends on bad bytes, so this check tells a complete message from a broken one.
  if (reader.failed()) return std::unexpected(err("malformed identify message"));
  return info;
}

std::vector<uint8_t> encode_identify_frame(const IdentifyInfo& info) {
  const auto body = encode_identify(info);
  std::vector<uint8_t> out;
  append_uvarint(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

std::expected<std::optional<IdentifyInfo>, IdentifyError> decode_identify_frame(std::span<const uint8_t> bytes,
                                                                                std::size_t* consumed) {
  const auto len = decode_uvarint(bytes);
  if (!len) {
    if (len.error() == VarintError::Incomplete) return std::optional<IdentifyInfo>{};
    return std::unexpected(err("malformed identify length prefix"));
  }
  // Tested before the body arrives, so an oversized announcement fails at once instead of asking
  // for more bytes.
  if (len->value > kMaxIdentifyMessage) return std::unexpected(err("identify message too large"));
  const auto n = static_cast<std::size_t>(len->value);
  // An empty optional asks for more input. If a one-byte prefix announces 5, four bytes in total
  // hold only 3 of the body; with six, the body is decoded and consumed becomes 6.
  if (bytes.size() - len->length < n) return std::optional<IdentifyInfo>{};
  auto info = decode_identify(bytes.subspan(len->length, n));
  if (!info) return std::unexpected(info.error());
  if (consumed != nullptr) *consumed = len->length + n;
  return std::optional<IdentifyInfo>(std::move(*info));
}

std::expected<PublicKey, IdentifyError> check_identify_key(const IdentifyInfo& info, const PeerId& peer) {
  if (info.public_key.empty()) return std::unexpected(err("identify carries no public key"));
  auto key = PublicKey::from_protobuf(info.public_key);
  if (!key) return std::unexpected(err("identify public key: " + key.error().message));
  if (!peer.matches(*key)) return std::unexpected(err("identify public key does not match the peer id"));
  return *key;
}

}  // namespace zolv_p2p

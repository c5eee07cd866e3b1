/*
 * Translates Kademlia messages to and from protobuf bytes, and wraps them in frames that start
 * with a varint length. Encoding builds each nested peer or record in its own buffer before adding
 * it to the parent. Decoding walks the fields in whatever order they arrive, passes nested bytes
 * to a helper and hands the first error up unchanged. Size and count limits are applied while
 * decoding: an oversized message is an error, while surplus peers and addresses are dropped.
 */
#include "zolv_p2p/kad_message.hpp"

#include "protobuf.hpp"
#include "zolv_p2p/varint.hpp"

namespace zolv_p2p {
namespace {

KadError err(std::string m) { return KadError{std::move(m)}; }

void write_peer(std::vector<uint8_t>& out, uint32_t field, const KadPeer& p) {
  std::vector<uint8_t> body;
  pb::write_bytes_field(body, 1, p.id.to_bytes());
  for (const auto& a : p.addrs) pb::write_bytes_field(body, 2, a.to_bytes());
  // NotConnected is left out because read_peer starts from that same value, so the state survives
  // a round trip.
  if (p.connection != KadConnectionType::NotConnected)
    pb::write_varint_field(body, 3, static_cast<uint64_t>(p.connection));
  pb::write_bytes_field(out, field, body);
}

// Fields may come in any order, so the required id can only be checked after the loop. If the id
// or connection is repeated, the last one wins.
std::expected<KadPeer, KadError> read_peer(std::span<const uint8_t> bytes) {
  pb::Reader reader(bytes);
  std::optional<PeerId> id;
  std::vector<Multiaddr> addrs;
  auto connection = KadConnectionType::NotConnected;
  while (auto f = reader.next()) {
    switch (f->number) {
      case 1: {
        if (f->type != pb::LengthDelimited) return std::unexpected(err("kad peer id has the wrong type"));
        auto p = PeerId::from_bytes(f->bytes);
        if (!p) return std::unexpected(err("kad peer id: " + p.error().message));
        id = std::move(*p);
        break;
      }
      case 2:
        if (f->type != pb::LengthDelimited) return std::unexpected(err("kad peer address has the wrong type"));
        // Only addresses that parsed count towards the limit. Later ones are ignored without
        // failing the peer, though their wire type is still checked.
        if (addrs.size() >= kMaxKadPeerAddresses) break;
        // Transports we do not know are skipped, like unreadable entries.
        if (auto a = Multiaddr::from_bytes(f->bytes)) addrs.push_back(std::move(*a));
        break;
      case 3:
        if (f->type != pb::Varint) return std::unexpected(err("kad peer connection has the wrong type"));
        // An unknown connection state says nothing we use.
        connection = f->varint <= 3 ? static_cast<KadConnectionType>(f->varint) : KadConnectionType::NotConnected;
        break;
      default:
        break;
    }
  }
  // The loop ends both at the end of input and on broken input; failed() tells them apart, so this
  // check must come before the result is used.
  if (reader.failed()) return std::unexpected(err("malformed kad peer"));
  if (!id) return std::unexpected(err("kad peer without id"));
  return KadPeer{std::move(*id), std::move(addrs), connection};
}

// No field is required here: an absent key, value or time stays empty, and other field numbers are
// ignored whatever their wire type.
std::expected<KadWireRecord, KadError> read_record(std::span<const uint8_t> bytes) {
  pb::Reader reader(bytes);
  KadWireRecord r;
  while (auto f = reader.next()) {
    if (f->number == 1 || f->number == 2 || f->number == 5) {
      if (f->type != pb::LengthDelimited) return std::unexpected(err("kad record field has the wrong type"));
      if (f->number == 1) r.key.assign(f->bytes.begin(), f->bytes.end());
      if (f->number == 2) r.value.assign(f->bytes.begin(), f->bytes.end());
      if (f->number == 5) r.time_received.assign(f->bytes.begin(), f->bytes.end());
    }
  }
  if (reader.failed()) return std::unexpected(err("malformed kad record"));
  return r;
}

}  // namespace

std::vector<uint8_t> encode_kad_message(const KadMessage& m) {
  std::vector<uint8_t> out;
  // PUT_VALUE is the default and goes out without the field, as other implementations send it.
  if (m.type != KadMessageType::PutValue) pb::write_varint_field(out, 1, static_cast<uint64_t>(m.type));
  // An empty key is omitted and decodes as empty again, so the two cases cannot be told apart by
  // the receiver.
  if (!m.key.empty()) pb::write_bytes_field(out, 2, m.key);
  if (m.record) {
    std::vector<uint8_t> rec;
    pb::write_bytes_field(rec, 1, m.record->key);
    pb::write_bytes_field(rec, 2, m.record->value);
    if (!m.record->time_received.empty()) pb::write_string_field(rec, 5, m.record->time_received);
    pb::write_bytes_field(out, 3, rec);
  }
  for (const auto& p : m.closer_peers) write_peer(out, 8, p);
  for (const auto& p : m.provider_peers) write_peer(out, 9, p);
  return out;
}

std::expected<KadMessage, KadError> decode_kad_message(std::span<const uint8_t> bytes) {
  if (bytes.size() > kMaxKadMessage) return std::unexpected(err("kad message too large"));
  // Without field 1 the message keeps the type KadMessage starts with, which has to be PutValue to
  // match what the encoder omits.
  KadMessage m;
  pb::Reader reader(bytes);
  while (auto f = reader.next()) {
    const bool delimited = f->type == pb::LengthDelimited;
    switch (f->number) {
      case 1:
        if (f->type != pb::Varint) return std::unexpected(err("kad message type has the wrong type"));
        // The range is checked before the cast to the enum. Unlike an unknown connection state, an
        // unknown type rejects the whole message.
        if (f->varint > static_cast<uint64_t>(KadMessageType::Ping))
          return std::unexpected(err("unknown kad message type"));
        m.type = static_cast<KadMessageType>(f->varint);
        break;
      case 2:
        if (!delimited) return std::unexpected(err("kad message key has the wrong type"));
        m.key.assign(f->bytes.begin(), f->bytes.end());
        break;
      case 3: {
        if (!delimited) return std::unexpected(err("kad message record has the wrong type"));
        auto r = read_record(f->bytes);
        if (!r) return std::unexpected(r.error());
        // A repeated record replaces the earlier one completely; their fields are not merged.
        m.record = std::move(*r);
        break;
      }
      case 8:
      case 9: {
        if (!delimited) return std::unexpected(err("kad message peer has the wrong type"));
        auto& list = f->number == 8 ? m.closer_peers : m.provider_peers;
        // The two lists are limited separately. This break leaves only the switch, so later fields
        // are still read, while the surplus peer is skipped unparsed and cannot cause an error. A
        // bad peer within the limit fails the whole message.
        if (list.size() >= kMaxKadMessagePeers) break;
        auto p = read_peer(f->bytes);
        if (!p) return std::unexpected(p.error());
        list.push_back(std::move(*p));
        break;
      }
      default:  // 10 (clusterLevelRaw) and anything newer
        break;
    }
  }
  if (reader.failed()) return std::unexpected(err("malformed kad message"));
  return m;
}

std::vector<uint8_t> encode_kad_frame(const KadMessage& message) {
  const auto body = encode_kad_message(message);
  std::vector<uint8_t> out;
  // Reserves room for the longest prefix, so appending the prefix and body needs no further
  // allocation.
  out.reserve(body.size() + kMaxVarintBytes);
  append_uvarint(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Has three outcomes: an error for bad data, an empty optional when more bytes are needed, or a
// message. consumed may be null and is written only with a message, so the caller should drop
// bytes from its buffer only then.
std::expected<std::optional<KadMessage>, KadError> decode_kad_frame(std::span<const uint8_t> bytes,
                                                                   std::size_t* consumed) {
  const auto len = decode_uvarint(bytes);
  if (!len) {
    if (len.error() == VarintError::Incomplete) return std::optional<KadMessage>{};
    return std::unexpected(err("malformed kad length prefix"));
  }
  // Testing the limit before completeness rejects an oversized frame from its prefix alone,
  // instead of waiting for a body that would be refused anyway.
  if (len->value > kMaxKadMessage) return std::unexpected(err("kad message too large"));
  const auto n = static_cast<std::size_t>(len->value);
  // A 300-byte body has a two-byte prefix. With 200 bytes buffered, 198 remain after it and the
  // result is empty; with 310, consumed becomes 302 and 8 bytes are left for the next frame.
  if (bytes.size() - len->length < n) return std::optional<KadMessage>{};
  auto m = decode_kad_message(bytes.subspan(len->length, n));
  if (!m) return std::unexpected(m.error());
  if (consumed != nullptr) *consumed = len->length + n;
  return std::optional<KadMessage>(std::move(*m));
}

}  // namespace zolv_p2p

/*
 * Builds and reads the DNS messages of the discovery protocol. Outgoing packets are written byte
 * by byte with the append helpers: a query, an enumeration answer, or a query response made of one
 * PTR answer that names a random peer name and TXT records that hold the addresses under that
 * name. Incoming bytes go through MdnsPacket::new_from_bytes(), which sorts them into query,
 * enumeration request or response. For a response, from_message() follows each PTR to its TXT
 * records, and extract_discovered() later turns the peers into dialable addresses with an expiry.
 */
#include "zolv_mdns/packets.hpp"

#include <algorithm>

#include <zolv_crypto/utf8.hpp>

#include "log.hpp"
#include "random.hpp"

namespace zolv_mdns {
namespace {

using zolv_p2p::Component;
using zolv_p2p::Multiaddr;
using zolv_p2p::PeerId;
using zolv_p2p::Protocol;

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr uint16_t kFlagsResponse = 0x8400;  // response, authoritative answer
constexpr uint16_t kClassIn = 0x0001;
constexpr uint16_t kClassInFlush = 0x8001;   // IN with the cache-flush bit

bool is_service_name(const DnsName& n) { return n.is({"_p2p", "_udp", "local"}); }
bool is_enumeration_name(const DnsName& n) { return n.is({"_services", "_dns-sd", "_udp", "local"}); }

// Writes the fixed 12-byte DNS header. The four counts must match the records the caller appends
// afterwards, or readers will misparse the message.
void append_header(Packet& out, uint16_t id, uint16_t flags, uint16_t qd, uint16_t an, uint16_t ns, uint16_t ar) {
  append_u16(out, id);
  append_u16(out, flags);
  append_u16(out, qd);
  append_u16(out, an);
  append_u16(out, ns);
  append_u16(out, ar);
}

// One TXT character-string as the rules for a dnsaddr value read it.
void read_txt_string(std::string_view s, std::optional<PeerId>& peer, std::vector<Multiaddr>& addrs) {
  // Some senders wrap the value in quotes. A lone or unclosed quote makes the string invalid.
  if (!s.empty() && s.front() == '"') {
    if (s.size() < 2 || s.back() != '"') return;
    s = s.substr(1, s.size() - 2);
  }
  if (!s.starts_with(kTxtPrefix)) return;
  s.remove_prefix(kTxtPrefix.size());
  if (!zolv_crypto::utf8::is_valid(s)) return;
  auto addr = Multiaddr::parse(s);
  if (!addr || addr->empty()) return;
  // The address must end in a peer id, which says whose address it is; a string without one is
  // ignored.
  auto id = addr->components().back().as_peer_id();
  if (!id) return;
  // The first usable string decides the peer. Strings naming another id are skipped, so one PTR
  // target yields at most one peer.
  if (!peer) {
    peer = *id;
  } else if (*peer != *id) {
    return;
  }
  // The peer id is stored separately, so it is cut off here. A value that held nothing else leaves
  // an empty address, which extract_discovered() skips.
  auto without = addr->components();
  without.pop_back();
  addrs.emplace_back(std::move(without));
}

// Collects the TXT strings filed under the name a PTR answer points to. Returns nothing if no
// string gave a peer id. The ttl is the one of the PTR answer, not of the TXT records.
std::optional<MdnsPeer> peer_from_message(const DnsMessage& m, const DnsName& target, uint32_t ttl) {
  std::optional<PeerId> peer;
  std::vector<Multiaddr> addrs;
  // Other implementations put the TXT records in the answer section, ours in the additional one.
  for (const auto* section : {&m.answers, &m.additionals}) {
    for (const auto& rec : *section) {
      if (rec.type != kTypeTxt || !rec.name.equals_ignore_case(target)) continue;
      const auto* strings = std::get_if<std::vector<std::string>>(&rec.data);
      if (strings == nullptr) continue;
      for (const auto& s : *strings) read_txt_string(s, peer, addrs);
    }
  }
  if (!peer) return std::nullopt;
  return MdnsPeer{*peer, std::move(addrs), ttl};
}

}  // namespace

std::string_view to_string(MdnsResponseError e) {
  switch (e) {
    case MdnsResponseError::TxtRecordTooLong:
      return "TxtRecordTooLong";
    case MdnsResponseError::NonAsciiMultiaddr:
      return "NonAsciiMultiaddr";
  }
  // Reached only for a value outside the enum.
  return "";
}

// Rounds up, so a short positive lifetime never becomes 0: 1 ns gives 1 and 1.5 s gives 2. Zero
// and negative durations give 0, and values too large for the 32-bit field are capped.
uint32_t duration_to_secs(std::chrono::nanoseconds d) {
  if (d <= std::chrono::nanoseconds::zero()) return 0;
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
  uint64_t secs = static_cast<uint64_t>(whole.count());
  if (d - whole > std::chrono::nanoseconds::zero()) ++secs;
  return static_cast<uint32_t>(std::min<uint64_t>(secs, UINT32_MAX));
}

// DNS numbers are big-endian, so the high byte goes first.
void append_u16(Packet& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

void append_u32(Packet& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v >> 24));
  out.push_back(static_cast<uint8_t>(v >> 16));
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

// Writes each label as a length byte and its text, then a zero byte: "_udp.local" becomes 4 "_udp"
// 5 "local" 0, 12 bytes in all. Nothing is checked here, so callers must pass non-empty labels of
// at most 63 bytes.
void append_qname(Packet& out, std::string_view name) {
  while (!name.empty()) {
    const auto dot = name.find('.');
    const auto label = name.substr(0, dot);
    out.push_back(static_cast<uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
  }
  out.push_back(0);
}

// Returns a name already in wire form: a length byte, one label of 32 to 63 characters, and the
// closing zero. 63 is the longest label DNS allows. Callers copy these bytes as they are and must
// not pass them through append_qname().
Packet generate_peer_name() {
  const uint32_t len = 32 + random_below(32);
  Packet out;
  out.reserve(len + 2);
  out.push_back(static_cast<uint8_t>(len));
  for (uint32_t i = 0; i < len; ++i) out.push_back(static_cast<uint8_t>(kAlphabet[random_below(kAlphabet.size())]));
  out.push_back(0);
  return out;
}

Packet build_query() { return build_query_with_id(static_cast<uint16_t>(random_u32())); }

Packet build_query_with_id(uint16_t id) {
  Packet out;
  out.reserve(33);
  append_header(out, id, 0x0000, 1, 0, 0, 0);
  append_qname(out, kServiceName);
  append_u16(out, kTypePtr);
  append_u16(out, kClassIn);
  return out;
}

// Both checks come before the first write, so a refused value leaves out unchanged.
std::expected<void, MdnsResponseError> append_txt_record(Packet& out, std::span<const uint8_t> peer_name,
                                                        uint32_t ttl_secs, std::string_view value) {
  if (value.size() > kMaxTxtValue) return std::unexpected(MdnsResponseError::TxtRecordTooLong);
  if (std::any_of(value.begin(), value.end(), [](char c) { return static_cast<unsigned char>(c) > 127; }))
    return std::unexpected(MdnsResponseError::NonAsciiMultiaddr);
  out.insert(out.end(), peer_name.begin(), peer_name.end());
  append_u16(out, kTypeTxt);
  append_u16(out, kClassInFlush);
  append_u32(out, ttl_secs);
  // The data length covers the string's own length byte too: a value of 100 bytes writes 101 here
  // and 100 on the next line. That second length is a single byte, so the value can't exceed 255.
  append_u16(out, static_cast<uint16_t>(value.size() + 1));
  out.push_back(static_cast<uint8_t>(value.size()));
  out.insert(out.end(), value.begin(), value.end());
  return {};
}

// Expects records already encoded by append_txt_record() under the same peer_name; otherwise the
// PTR would point to a name without TXT data. They are counted as additional records, with the PTR
// as the only answer.
Packet query_response_packet(uint16_t id, std::span<const uint8_t> peer_name, std::span<const Packet> records,
                             uint32_t ttl_secs) {
  Packet out;
  out.reserve(39 + peer_name.size() + records.size() * kTxtRecordRoom);
  append_header(out, id, kFlagsResponse, 0, 1, 0, static_cast<uint16_t>(records.size()));
  append_qname(out, kServiceName);
  append_u16(out, kTypePtr);
  // Several peers answer for this shared name, so the cache-flush bit stays off; it would tell
  // receivers to discard the other peers' records.
  append_u16(out, kClassIn);
  append_u32(out, ttl_secs);
  append_u16(out, static_cast<uint16_t>(peer_name.size()));
  out.insert(out.end(), peer_name.begin(), peer_name.end());
  for (const auto& r : records) out.insert(out.end(), r.begin(), r.end());
  return out;
}

// Draws one name per response, so all packets of that response describe the same peer name.
std::vector<Packet> build_query_response(uint16_t id, const PeerId& peer_id, std::span<const Multiaddr> addresses,
                                         std::chrono::nanoseconds ttl) {
  const Packet name = generate_peer_name();
  return build_query_response_named(id, name, peer_id, addresses, ttl);
}

std::vector<Packet> build_query_response_named(uint16_t id, std::span<const uint8_t> peer_name, const PeerId& peer_id,
                                               std::span<const Multiaddr> addresses, std::chrono::nanoseconds ttl) {
  const uint32_t ttl_secs = duration_to_secs(ttl);
  const std::string id_text = peer_id.to_base58();
  std::vector<Packet> packets;
  std::vector<Packet> records;
  // Addresses past this limit are left out. One that is refused below still uses up its place.
  const std::size_t n = std::min(addresses.size(), kMaxListenAddressesPerResponse);
  for (std::size_t i = 0; i < n; ++i) {
    const std::string value = fmt::format("dnsaddr={}/p2p/{}", addresses[i].to_string(), id_text);
    Packet rec;
    if (auto ok = append_txt_record(rec, peer_name, ttl_secs, value); !ok) {
      logging::logger(logging::kMdns)->warn("Excluding address from response: {} address={}", to_string(ok.error()), addresses[i]);
      continue;
    }
    records.push_back(std::move(rec));
    // A full packet is closed at once. With a limit of 10 per packet, 25 records would give
    // packets of 10, 10 and 5.
    if (records.size() == kMaxTxtRecordsPerPacket) {
      packets.push_back(query_response_packet(id, peer_name, records, ttl_secs));
      records.clear();
    }
  }
  // Sends the remainder. With no usable address there is still one packet, holding just the PTR;
  // when the records filled the last packet exactly, no empty one is added.
  if (!records.empty() || packets.empty()) packets.push_back(query_response_packet(id, peer_name, records, ttl_secs));
  return packets;
}

Packet build_service_discovery_response(uint16_t id, std::chrono::nanoseconds ttl) {
  Packet out;
  out.reserve(69);
  append_header(out, id, kFlagsResponse, 0, 1, 0, 0);
  append_qname(out, kEnumerationName);
  append_u16(out, kTypePtr);
  append_u16(out, kClassInFlush);
  append_u32(out, duration_to_secs(ttl));
  // The target name is built separately because its length has to be written before it.
  Packet target;
  append_qname(target, kServiceName);
  append_u16(out, static_cast<uint16_t>(target.size()));
  out.insert(out.end(), target.begin(), target.end());
  return out;
}

// An answer counts only if its owner is the service name and its data is a name. Those whose TXT
// records give no peer are left out.
MdnsResponse MdnsResponse::from_message(const DnsMessage& message, const asio::ip::udp::endpoint& from) {
  std::vector<MdnsPeer> peers;
  for (const auto& answer : message.answers) {
    if (!is_service_name(answer.name)) continue;
    const auto* target = std::get_if<DnsName>(&answer.data);
    if (target == nullptr) continue;
    if (auto peer = peer_from_message(message, *target, answer.ttl)) peers.push_back(std::move(*peer));
  }
  return MdnsResponse(std::move(peers), from);
}

Multiaddr MdnsResponse::observed_address() const {
  Multiaddr out;
  const auto ip = from_.address();
  if (ip.is_v4()) {
    out.push(Component::ip4(ip.to_v4()));
  } else {
    out.push(Component::ip6(ip.to_v6()));
  }
  out.push(Component::udp(from_.port()));
  return out;
}

std::vector<Discovery> MdnsResponse::extract_discovered(Instant now, const PeerId& local_peer_id) const {
  std::vector<Discovery> out;
  const Component observed_ip = observed_address().components().front();
  for (const auto& peer : peers_) {
    // Skips this node itself, whose own multicast answers can come back to it.
    if (peer.peer_id == local_peer_id) continue;
    // A sender can't keep an entry alive for longer than kMaxPeerTtl, whatever lifetime it
    // announces.
    const auto ttl = std::min<std::chrono::seconds>(std::chrono::seconds(peer.ttl), kMaxPeerTtl);
    const Instant expiry = now + ttl;
    for (const auto& addr : peer.addresses) {
      auto comps = addr.components();
      if (comps.empty()) continue;
      // The host part is replaced by the IP the packet came from, which is known to reach this
      // network, while port and transport stay: /ip4/A/udp/4001 received from B becomes
      // /ip4/B/udp/4001/p2p/<id>. The continue in the default case skips the whole address if it
      // starts with anything else.
      switch (comps.front().protocol()) {
        case Protocol::Ip4:
        case Protocol::Ip6:
        case Protocol::Dns:
        case Protocol::Dns4:
        case Protocol::Dns6:
          comps.front() = observed_ip;
          break;
        default:
          continue;
      }
      comps.push_back(Component::p2p(peer.peer_id));
      out.push_back(Discovery{peer.peer_id, Multiaddr(std::move(comps)), expiry});
    }
  }
  return out;
}

// Has three outcomes: an error for bytes that don't parse, an empty optional for questions about
// other names, and a packet otherwise.
std::expected<std::optional<MdnsPacket>, DnsError> MdnsPacket::new_from_bytes(std::span<const uint8_t> bytes,
                                                                             const asio::ip::udp::endpoint& from) {
  auto message = read_dns_message(bytes);
  if (!message) return std::unexpected(message.error());
  // A message without questions is taken as a response, even if it then yields no peers.
  if (message->questions.empty()) return MdnsPacket(MdnsResponse::from_message(*message, from));
  const auto& qs = message->questions;
  // The service name is looked for first, so a message asking for both names is handled as a
  // query.
  if (std::any_of(qs.begin(), qs.end(), [](const DnsQuestion& q) { return is_service_name(q.name); }))
    return MdnsPacket(MdnsQuery{message->id, from});
  if (std::any_of(qs.begin(), qs.end(), [](const DnsQuestion& q) { return is_enumeration_name(q.name); }))
    return MdnsPacket(MdnsServiceDiscovery{message->id, from});
  return std::optional<MdnsPacket>();
}

}  // namespace zolv_mdns

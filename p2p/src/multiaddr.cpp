/*
 * Converts multiaddresses between text, binary form and a list of components, each a protocol with
 * its raw value bytes. Both parsers look protocols up in one table and build components through
 * checks on the value, and the accessors and writers then rely on a value having the right size
 * for its protocol. The first bad part ends a parse with an error, so no partial address is
 * returned. Helpers add or strip a trailing peer id and turn a QUIC v1 address into a UDP
 * endpoint.
 */
#include "zolv_p2p/multiaddr.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "zolv_p2p/varint.hpp"

namespace zolv_p2p {
namespace {

constexpr std::size_t kMaxDnsName = 255;

MultiaddrError err(std::string m) { return MultiaddrError{std::move(m)}; }

struct ProtocolInfo {
  Protocol protocol;
  std::string_view name;
};
// Both parsers accept just what is listed here. A new entry also needs a case in parse and
// from_bytes, or it falls into their default branch and is read as a DNS name.
constexpr ProtocolInfo kProtocols[] = {
    {Protocol::Ip4, "ip4"},   {Protocol::Tcp, "tcp"},   {Protocol::Ip6, "ip6"},   {Protocol::Dns, "dns"},
    {Protocol::Dns4, "dns4"}, {Protocol::Dns6, "dns6"}, {Protocol::Udp, "udp"},   {Protocol::P2p, "p2p"},
    {Protocol::Quic, "quic"}, {Protocol::QuicV1, "quic-v1"},
};

std::optional<Protocol> protocol_by_name(std::string_view name) {
  // Accepted on input only: protocol_name finds p2p in the table, so such an address is written
  // back with /p2p.
  if (name == "ipfs") return Protocol::P2p;  // older name of p2p
  for (const auto& p : kProtocols)
    if (p.name == name) return p.protocol;
  return std::nullopt;
}

std::optional<Protocol> protocol_by_code(uint64_t code) {
  for (const auto& p : kProtocols)
    if (static_cast<uint64_t>(p.protocol) == code) return p.protocol;
  return std::nullopt;
}

bool is_dns(Protocol p) { return p == Protocol::Dns || p == Protocol::Dns4 || p == Protocol::Dns6; }

// Names travel in text addresses and logs: visible ASCII only, and never a '/'.
bool valid_dns_name(std::string_view s) {
  if (s.empty() || s.size() > kMaxDnsName) return false;
  // A '/' inside a name would split into extra parts when the text form is parsed again. The check
  // matters most for names from binary input, where parse has not already split on it.
  return std::all_of(s.begin(), s.end(), [](char c) { return c > 0x20 && c < 0x7f && c != '/'; });
}

std::optional<uint16_t> parse_port(std::string_view s) {
  // Five digits at most keep the value at 99999 or below, so from_chars cannot overflow. Leading
  // zeros pass: "00080" gives 80.
  if (s.empty() || s.size() > 5) return std::nullopt;
  if (!std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  uint32_t v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  if (v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

}  // namespace

std::string_view protocol_name(Protocol p) {
  for (const auto& info : kProtocols)
    if (info.protocol == p) return info.name;
  return "unknown";
}

Component Component::ip4(const asio::ip::address_v4& a) {
  const auto b = a.to_bytes();
  return Component(Protocol::Ip4, std::vector<uint8_t>(b.begin(), b.end()));
}

Component Component::ip6(const asio::ip::address_v6& a) {
  const auto b = a.to_bytes();
  return Component(Protocol::Ip6, std::vector<uint8_t>(b.begin(), b.end()));
}

// Refuses a protocol that is not one of the DNS kinds as well as a bad name, so a caller can hand
// over any protocol and test the result.
std::optional<Component> Component::dns(Protocol which, std::string_view name) {
  if (!is_dns(which) || !valid_dns_name(name)) return std::nullopt;
  return Component(which, std::vector<uint8_t>(name.begin(), name.end()));
}

std::optional<asio::ip::address_v4> Component::as_ip4() const {
  if (protocol_ != Protocol::Ip4) return std::nullopt;
  asio::ip::address_v4::bytes_type b{};
  // Copies a fixed four bytes without looking at the size of value_. That holds because
  // Component::ip4 and from_bytes both store exactly four for this protocol; as_ip6 depends on
  // sixteen in the same way.
  std::memcpy(b.data(), value_.data(), b.size());
  return asio::ip::address_v4(b);
}

std::optional<asio::ip::address_v6> Component::as_ip6() const {
  if (protocol_ != Protocol::Ip6) return std::nullopt;
  asio::ip::address_v6::bytes_type b{};
  std::memcpy(b.data(), value_.data(), b.size());
  return asio::ip::address_v6(b);
}

std::optional<uint16_t> Component::as_port() const {
  if (protocol_ != Protocol::Tcp && protocol_ != Protocol::Udp) return std::nullopt;
  // Ports are kept in network byte order: bytes 0x01 0xBB give 256 + 187 = 443.
  return static_cast<uint16_t>((value_[0] << 8) | value_[1]);
}

std::optional<std::string> Component::as_dns() const {
  if (!is_dns(protocol_)) return std::nullopt;
  return std::string(value_.begin(), value_.end());
}

std::optional<PeerId> Component::as_peer_id() const {
  if (protocol_ != Protocol::P2p) return std::nullopt;
  auto id = PeerId::from_bytes(value_);
  if (!id) return std::nullopt;
  return *id;
}

std::expected<Multiaddr, MultiaddrError> Multiaddr::parse(std::string_view text) {
  if (text.empty() || text[0] != '/') return std::unexpected(err("multiaddress must start with '/'"));
  std::vector<std::string_view> parts;
  // The bound is <= so that a trailing '/' yields one last empty part. "/udp/1/" splits into
  // "udp", "1" and "", and the empty name is then refused instead of being ignored.
  for (std::size_t pos = 1; pos <= text.size();) {
    const auto slash = text.find('/', pos);
    const auto end = slash == std::string_view::npos ? text.size() : slash;
    parts.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  Multiaddr out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const auto name = parts[i];
    if (name.empty()) return std::unexpected(err("empty protocol name"));
    const auto proto = protocol_by_name(name);
    if (!proto) return std::unexpected(err("unknown protocol: " + std::string(name)));
    // These two take no value, so the next part is read as a protocol name. The other protocols
    // consume two parts.
    if (*proto == Protocol::Quic || *proto == Protocol::QuicV1) {
      out.push(Component(*proto, {}));
      continue;
    }
    if (i + 1 >= parts.size()) return std::unexpected(err(std::string(name) + " needs a value"));
    // Steps past the value here, so that the loop's own increment lands on the next protocol name.
    const std::string value(parts[++i]);
    switch (*proto) {
      case Protocol::Ip4: {
        asio::error_code ec;
        const auto a = asio::ip::make_address_v4(value, ec);
        if (ec) return std::unexpected(err("invalid ip4 address"));
        out.push(Component::ip4(a));
        break;
      }
      case Protocol::Ip6: {
        asio::error_code ec;
        const auto a = asio::ip::make_address_v6(value, ec);
        // A scope id ("%eth0") has no place in a multiaddress.
        if (ec || value.find('%') != std::string::npos) return std::unexpected(err("invalid ip6 address"));
        out.push(Component::ip6(a));
        break;
      }
      case Protocol::Tcp:
      case Protocol::Udp: {
        const auto port = parse_port(value);
        if (!port) return std::unexpected(err("invalid port"));
        out.push(Component::port_component(*proto, *port));
        break;
      }
      case Protocol::P2p: {
        auto id = PeerId::from_string(value);
        if (!id) return std::unexpected(err("invalid peer id: " + id.error().message));
        out.push(Component::p2p(*id));
        break;
      }
      // Reached by the DNS kinds alone, since the other table entries have their own case or were
      // handled before the switch.
      default: {
        auto c = Component::dns(*proto, value);
        if (!c) return std::unexpected(err("invalid dns name"));
        out.push(std::move(*c));
        break;
      }
    }
  }
  return out;
}

// Reads code and value pairs until the input is used up. Protocols with a fixed size carry no
// length and share the code after the switch; peer ids and DNS names carry a varint length and are
// finished inside the default branch.
std::expected<Multiaddr, MultiaddrError> Multiaddr::from_bytes(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return std::unexpected(err("empty multiaddress"));
  Multiaddr out;
  while (!bytes.empty()) {
    const auto code = decode_uvarint(bytes);
    if (!code) return std::unexpected(err("malformed protocol code"));
    bytes = bytes.subspan(code->length);
    const auto proto = protocol_by_code(code->value);
    if (!proto) return std::unexpected(err("unknown protocol code " + std::to_string(code->value)));
    std::size_t fixed = 0;
    switch (*proto) {
      case Protocol::Quic:
      case Protocol::QuicV1: fixed = 0; break;
      case Protocol::Ip4: fixed = 4; break;
      case Protocol::Ip6: fixed = 16; break;
      case Protocol::Tcp:
      case Protocol::Udp: fixed = 2; break;
      default: {
        const auto len = decode_uvarint(bytes);
        // The length prefix was read from these same bytes, so the subtraction cannot wrap.
        // Comparing against what is left, instead of adding to the claimed length, keeps a huge
        // claim from overflowing.
        if (!len || len->value > bytes.size() - len->length) return std::unexpected(err("truncated value"));
        const auto value = bytes.subspan(len->length, static_cast<std::size_t>(len->value));
        bytes = bytes.subspan(len->length + value.size());
        if (*proto == Protocol::P2p) {
          auto id = PeerId::from_bytes(value);
          if (!id) return std::unexpected(err("invalid peer id: " + id.error().message));
          out.push(Component::p2p(*id));
        } else {
          auto c = Component::dns(*proto, std::string_view(reinterpret_cast<const char*>(value.data()), value.size()));
          if (!c) return std::unexpected(err("invalid dns name"));
          out.push(std::move(*c));
        }
        // Continues the outer while loop. The value is already consumed, so the fixed-size code
        // below must not run for it.
        continue;
      }
    }
    if (bytes.size() < fixed) return std::unexpected(err("truncated value"));
    // Any bytes of the right length form a valid IP address or port, so no further check is
    // needed. With fixed at 0 the QUIC protocols get an empty value.
    out.push(Component(*proto, std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(fixed))));
    bytes = bytes.subspan(fixed);
  }
  return out;
}

Multiaddr Multiaddr::quic_v1(const asio::ip::udp::endpoint& endpoint) {
  Multiaddr m;
  const auto a = endpoint.address();
  // The component keeps the sixteen address bytes, so an IPv6 scope id of the endpoint is dropped.
  m.push(a.is_v4() ? Component::ip4(a.to_v4()) : Component::ip6(a.to_v6()));
  m.push(Component::udp(endpoint.port())).push(Component::quic_v1());
  return m;
}

std::string Multiaddr::to_string() const {
  std::string out;
  for (const auto& c : components_) {
    out += '/';
    out += protocol_name(c.protocol());
    // Each accessor answers for its own protocols and gives nothing for the rest, so at most one
    // branch adds a value. QUIC components match none and print just their name.
    if (auto a = c.as_ip4()) {
      out += '/' + a->to_string();
    } else if (auto a6 = c.as_ip6()) {
      out += '/' + a6->to_string();
    } else if (auto port = c.as_port()) {
      out += '/' + std::to_string(*port);
    } else if (auto name = c.as_dns()) {
      out += '/' + *name;
    } else if (c.protocol() == Protocol::P2p) {
      out += '/' + base58_encode(c.value());
    }
  }
  return out;
}

std::vector<uint8_t> Multiaddr::to_bytes() const {
  std::vector<uint8_t> out;
  for (const auto& c : components_) {
    append_uvarint(out, static_cast<uint64_t>(c.protocol()));
    // The length prefix must go to exactly the protocols that from_bytes reads through its default
    // branch, or the result cannot be read back.
    if (c.protocol() == Protocol::P2p || is_dns(c.protocol())) append_uvarint(out, c.value().size());
    out.insert(out.end(), c.value().begin(), c.value().end());
  }
  return out;
}

std::optional<PeerId> Multiaddr::peer_id() const {
  // Takes the first peer id found anywhere in the address, while without_peer_id looks at the last
  // component alone.
  for (const auto& c : components_)
    if (c.protocol() == Protocol::P2p) return c.as_peer_id();
  return std::nullopt;
}

Multiaddr Multiaddr::with_peer_id(const PeerId& id) const {
  // Stripping first makes this a replacement, so the address does not end in two peer ids.
  Multiaddr m = without_peer_id();
  m.push(Component::p2p(id));
  return m;
}

Multiaddr Multiaddr::without_peer_id() const {
  Multiaddr m = *this;
  if (!m.components_.empty() && m.components_.back().protocol() == Protocol::P2p) m.components_.pop_back();
  return m;
}

// Accepts one shape: IP, UDP, quic-v1 and optionally a peer id. A DNS name in first place gives
// nullopt, since no lookup is done here.
std::optional<asio::ip::udp::endpoint> Multiaddr::quic_v1_endpoint() const {
  const auto& c = components_;
  if (c.size() < 3 || c.size() > 4) return std::nullopt;
  if (c[1].protocol() != Protocol::Udp || c[2].protocol() != Protocol::QuicV1) return std::nullopt;
  if (c.size() == 4 && c[3].protocol() != Protocol::P2p) return std::nullopt;
  // Component 1 is known to be UDP at this point, so as_port has a value to dereference.
  const uint16_t port = *c[1].as_port();
  if (auto a = c[0].as_ip4()) return asio::ip::udp::endpoint(*a, port);
  if (auto a = c[0].as_ip6()) return asio::ip::udp::endpoint(*a, port);
  return std::nullopt;
}

}  // namespace zolv_p2p

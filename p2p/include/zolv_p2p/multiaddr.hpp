#pragma once
// Multiaddresses in text ("/ip4/127.0.0.1/udp/4001/quic-v1/p2p/12D3…") and binary form, for the
// protocols this stack meets: ip4, ip6, udp, tcp, dns, dns4, dns6, quic, quic-v1, p2p.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/ip/address_v4.hpp>
#include <asio/ip/address_v6.hpp>
#include <asio/ip/udp.hpp>
#include <fmt/format.h>

#include "zolv_p2p/peer_id.hpp"

namespace zolv_p2p {

struct MultiaddrError {
  std::string message;
};

// multicodec codes
enum class Protocol : uint32_t {
  Ip4 = 0x04,
  Tcp = 0x06,
  Ip6 = 0x29,
  Dns = 0x35,
  Dns4 = 0x36,
  Dns6 = 0x37,
  Udp = 0x0111,
  P2p = 0x01a5,
  Quic = 0x01cc,
  QuicV1 = 0x01cd,
};

std::string_view protocol_name(Protocol p);

// One protocol and its value, kept in binary form (validated when made).
class Component {
 public:
  static Component ip4(const asio::ip::address_v4& a);
  static Component ip6(const asio::ip::address_v6& a);
  static Component udp(uint16_t port) { return port_component(Protocol::Udp, port); }
  static Component tcp(uint16_t port) { return port_component(Protocol::Tcp, port); }
  static Component quic() { return Component(Protocol::Quic, {}); }
  static Component quic_v1() { return Component(Protocol::QuicV1, {}); }
  static Component p2p(const PeerId& id) { return Component(Protocol::P2p, id.to_bytes()); }
  // dns, dns4 or dns6; nullopt for an empty or malformed name.
  static std::optional<Component> dns(Protocol which, std::string_view name);

  Protocol protocol() const { return protocol_; }
  // Value bytes as they appear on the wire (without the length prefix of dns and p2p).
  const std::vector<uint8_t>& value() const { return value_; }

  // Typed views; nullopt when the component is of another protocol.
  std::optional<asio::ip::address_v4> as_ip4() const;
  std::optional<asio::ip::address_v6> as_ip6() const;
  std::optional<uint16_t> as_port() const;  // tcp or udp
  std::optional<std::string> as_dns() const;
  std::optional<PeerId> as_peer_id() const;

  friend bool operator==(const Component&, const Component&) = default;

 private:
  friend class Multiaddr;
  Component(Protocol p, std::vector<uint8_t> v) : protocol_(p), value_(std::move(v)) {}
  static Component port_component(Protocol p, uint16_t port) {
    return Component(p, {static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)});
  }
  Protocol protocol_;
  std::vector<uint8_t> value_;
};

class Multiaddr {
 public:
  Multiaddr() = default;
  explicit Multiaddr(std::vector<Component> components) : components_(std::move(components)) {}

  static std::expected<Multiaddr, MultiaddrError> parse(std::string_view text);
  static std::expected<Multiaddr, MultiaddrError> from_bytes(std::span<const uint8_t> bytes);
  // /ip4|ip6/<addr>/udp/<port>/quic-v1
  static Multiaddr quic_v1(const asio::ip::udp::endpoint& endpoint);

  std::string to_string() const;
  std::vector<uint8_t> to_bytes() const;

  const std::vector<Component>& components() const { return components_; }
  bool empty() const { return components_.empty(); }
  Multiaddr& push(Component c) {
    components_.push_back(std::move(c));
    return *this;
  }

  // The first /p2p/ component, if any.
  std::optional<PeerId> peer_id() const;
  // A copy with /p2p/<id> appended (or the last /p2p/ replaced).
  Multiaddr with_peer_id(const PeerId& id) const;
  // A copy without a trailing /p2p/ component.
  Multiaddr without_peer_id() const;
  // The UDP endpoint of an /ip4|ip6/…/udp/…/quic-v1 address, optionally ending in /p2p/….
  std::optional<asio::ip::udp::endpoint> quic_v1_endpoint() const;

  friend bool operator==(const Multiaddr&, const Multiaddr&) = default;

 private:
  std::vector<Component> components_;
};

}  // namespace zolv_p2p

template <>
struct fmt::formatter<zolv_p2p::Multiaddr> : fmt::formatter<std::string_view> {
  auto format(const zolv_p2p::Multiaddr& a, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(a.to_string(), ctx);
  }
};

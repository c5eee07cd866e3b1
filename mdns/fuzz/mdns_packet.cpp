// Datagrams from the LAN: the DNS reader, the packet classification and the discovery rules.
#include <cstdlib>

#include "zolv_mdns/packets.hpp"

// Each broken rule aborts, which turns a wrong result into a crash the fuzzer can report.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);
  const asio::ip::udp::endpoint from(asio::ip::make_address_v4("10.0.0.7"), 5353);
  auto message = zolv_mdns::read_dns_message(in);
  if (message) {
    std::size_t names = message->questions.size() + message->answers.size() + message->authorities.size() +
                        message->additionals.size();
    // The record limit covers all four sections together, not each one.
    if (names > zolv_mdns::kMaxRecords) std::abort();
    for (const auto& q : message->questions)
      if (q.name.to_text().size() > zolv_mdns::kMaxName) std::abort();
  }
  auto packet = zolv_mdns::MdnsPacket::new_from_bytes(in, from);
  // Both entry points must agree on which bytes parse.
  if (packet.has_value() != message.has_value()) std::abort();
  // A message can parse and still yield no packet, hence the second check.
  if (packet && *packet) {
    if (const auto* r = std::get_if<zolv_mdns::MdnsResponse>(&(*packet)->kind())) {
      static const auto local = zolv_p2p::PeerId::random();
      for (const auto& d : r->extract_discovered(zolv_mdns::Instant{}, local)) {
        // Discovery must leave out our own id, and each address must end in the peer it is
        // reported for.
        if (d.peer == local) std::abort();
        if (!d.address.peer_id() || *d.address.peer_id() != d.peer) std::abort();
      }
    }
  }
  return 0;
}

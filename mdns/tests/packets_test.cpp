// The packets we send, byte for byte, and how received datagrams are read.
#include <gtest/gtest.h>

#include <string>

#include <zolv_crypto/hex.hpp>

#include "zolv_mdns/packets.hpp"

namespace {

using namespace zolv_mdns;
using zolv_p2p::Multiaddr;
using zolv_p2p::PeerId;
using namespace std::chrono_literals;

// 52 characters long; the length arithmetic for overlong values below depends on it.
const std::string kId = "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA";
// "_p2p._udp.local" as labels
const std::string kServiceHex = "045f703270045f756470056c6f63616c00";
// A fixed 32-character peer name as one label.
const std::string kPeerName = "abcdefghijklmnopqrstuvwxyzABCDEF";
// `20` is the length byte, 32 in hex, and `00` is the root, so the encoded name takes 34 bytes.
const std::string kPeerNameHex = "20" + std::string("6162636465666768696a6b6c6d6e6f707172737475767778797a414243444546") + "00";

// The decode result is dereferenced unchecked, so the argument must be valid hex.
std::vector<uint8_t> unhex(const std::string& h) { return *zolv_crypto::hex_decode(h); }
std::string hex(std::span<const uint8_t> b) { return zolv_crypto::hex_encode(b); }
std::string ascii_hex(const std::string& s) {
  return zolv_crypto::hex_encode(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}
PeerId peer() { return *PeerId::from_string(kId); }
Multiaddr addr(const std::string& s) { return *Multiaddr::parse(s); }
std::vector<uint8_t> peer_name() { return unhex(kPeerNameHex); }

// One TXT record of the additional section for `value`, ttl 360.
std::string txt_hex(const std::string& value) {
  // Owner name, type 16 (TXT), class 1 with the cache-flush bit, ttl 0x168 = 360, then the record
  // length and the string's own length byte. A 99-character value gives `0064` and `63`. Values
  // must not exceed 255 characters, or the length would no longer fit two hex digits.
  return kPeerNameHex + "0010" + "8001" + "00000168" + fmt::format("{:04x}", value.size() + 1) +
         fmt::format("{:02x}", value.size()) + ascii_hex(value);
}

std::string response_head_hex(uint16_t id, std::size_t records) {
  // The only answer is the PTR record, and `records` is the count of additional records the caller
  // appends as TXT. The PTR class has no cache-flush bit, unlike the TXT class. Its data length
  // `0022` is the 34 bytes of the peer name, written out without compression.
  return fmt::format("{:04x}", id) + "8400" + "0000" + "0001" + "0000" + fmt::format("{:04x}", records) +
         kServiceHex + "000c" + "0001" + "00000168" + "0022" + kPeerNameHex;
}

TEST(MdnsPackets, QueryIs33FixedBytes) {
  const auto q = build_query_with_id(0x1234);
  EXPECT_EQ(hex(q), "1234" "0000" "0001" "0000" "0000" "0000" + kServiceHex + "000c" "0001");
  // 12 header bytes, 17 for the service name and 4 for type and class.
  EXPECT_EQ(build_query().size(), 33u);
}

TEST(MdnsPackets, ServiceEnumerationResponseIs69FixedBytes) {
  const auto p = build_service_discovery_response(0xbeef, 360s);
  EXPECT_EQ(hex(p), "beef" "8400" "0000" "0001" "0000" "0000"
                    "095f7365727669636573" "075f646e732d7364" "045f756470" "056c6f63616c00"
                    "000c" "8001" "00000168" "0011" + kServiceHex);
  // 12 for the header, 30 for the enumeration name, 10 for the record's fixed fields and 17 for
  // the service name as data.
  EXPECT_EQ(p.size(), 69u);
}

TEST(MdnsPackets, ResponseWithoutAddressesIsOnePacketWithNoRecords) {
  const auto packets = build_query_response_named(0x1234, peer_name(), peer(), {}, 360s);
  // A peer with nothing to announce still answers, with the PTR record alone.
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(hex(packets[0]), response_head_hex(0x1234, 0));
}

TEST(MdnsPackets, ResponseWithOneAddress) {
  const std::vector<Multiaddr> addrs{addr("/ip4/192.168.1.20/udp/4242/quic-v1")};
  const auto packets = build_query_response_named(0x0102, peer_name(), peer(), addrs, 360s);
  ASSERT_EQ(packets.size(), 1u);
  const std::string value = "dnsaddr=/ip4/192.168.1.20/udp/4242/quic-v1/p2p/" + kId;
  EXPECT_EQ(hex(packets[0]), response_head_hex(0x0102, 1) + txt_hex(value));
}

TEST(MdnsPackets, ThirtyAddressesSplitTwentyNinePlusOne) {
  std::vector<Multiaddr> addrs;
  for (int i = 0; i < 30; ++i) addrs.push_back(addr(fmt::format("/ip4/10.0.0.{}/udp/4242/quic-v1", i + 1)));
  const auto packets = build_query_response_named(0x4321, peer_name(), peer(), addrs, 360s);
  ASSERT_EQ(packets.size(), 2u);
  // Each packet is a complete response: it repeats the id and the PTR record and counts only its
  // own TXT records. Addresses keep their order across the split.
  std::string first = response_head_hex(0x4321, 29);
  for (int i = 0; i < 29; ++i)
    first += txt_hex(fmt::format("dnsaddr=/ip4/10.0.0.{}/udp/4242/quic-v1/p2p/{}", i + 1, kId));
  EXPECT_EQ(hex(packets[0]), first);
  EXPECT_EQ(hex(packets[1]),
            response_head_hex(0x4321, 1) + txt_hex("dnsaddr=/ip4/10.0.0.30/udp/4242/quic-v1/p2p/" + kId));
}

TEST(MdnsPackets, OverlongAndNonAsciiValuesAreLeftOut) {
  // "dnsaddr=" + "/dns4/" + name + "/udp/4242/quic-v1" + "/p2p/" + 52-character id
  auto dns_addr = [](std::size_t value_len) {
    // The fixed parts add up to 8 + 6 + 17 + 5 + 52 = 88 characters, so the name fills the rest:
    // 167 letters for a value of 255, 168 for 256.
    return addr("/dns4/" + std::string(value_len - 88, 'a') + "/udp/4242/quic-v1");
  };
  // The overlong address comes first to show that dropping it does not stop the ones after it from
  // being written.
  const std::vector<Multiaddr> addrs{dns_addr(256), dns_addr(255), addr("/ip4/10.0.0.1/udp/1/quic-v1")};
  const auto packets = build_query_response_named(7, peer_name(), peer(), addrs, 360s);
  ASSERT_EQ(packets.size(), 1u);
  const std::string v255 = "dnsaddr=" + addrs[1].to_string() + "/p2p/" + kId;
  ASSERT_EQ(v255.size(), 255u);
  EXPECT_EQ(hex(packets[0]),
            response_head_hex(7, 2) + txt_hex(v255) + txt_hex("dnsaddr=/ip4/10.0.0.1/udp/1/quic-v1/p2p/" + kId));

  // Only an overlong address: one packet without records.
  const std::vector<Multiaddr> only_long{dns_addr(256)};
  const auto none = build_query_response_named(7, peer_name(), peer(), only_long, 360s);
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(hex(none[0]), response_head_hex(7, 0));

  // Multiaddress texts are ASCII, so the non-ASCII rule shows at the record writer.
  Packet rec{0xaa};
  EXPECT_EQ(append_txt_record(rec, peer_name(), 360, "dnsaddr=/dns4/caf\xc3\xa9/udp/1").error(),
            MdnsResponseError::NonAsciiMultiaddr);
  EXPECT_EQ(append_txt_record(rec, peer_name(), 360, std::string(256, 'a')).error(),
            MdnsResponseError::TxtRecordTooLong);
  EXPECT_EQ(rec, Packet{0xaa});
  EXPECT_EQ(to_string(MdnsResponseError::NonAsciiMultiaddr), "NonAsciiMultiaddr");
}

TEST(MdnsPackets, PeerNamesAreFreshAlphanumericLabels) {
  for (int i = 0; i < 200; ++i) {
    const auto n = generate_peer_name();
    // A label of 32 to 63 characters plus its length byte and root gives 34 to 65 bytes.
    ASSERT_GE(n.size(), 34u);
    ASSERT_LE(n.size(), 65u);
    EXPECT_EQ(n.front(), n.size() - 2);
    EXPECT_EQ(n.back(), 0);
    // Runs from the first character to the last, skipping the length byte in front and the root at
    // the end.
    for (std::size_t j = 1; j + 1 < n.size(); ++j) EXPECT_TRUE(std::isalnum(n[j])) << int(n[j]);
  }
  EXPECT_NE(generate_peer_name(), generate_peer_name());
  // Every packet of one response carries the same fresh name.
  std::vector<Multiaddr> addrs(30, addr("/ip4/10.0.0.1/udp/1/quic-v1"));
  const auto packets = build_query_response(1, peer(), addrs, 360s);
  ASSERT_EQ(packets.size(), 2u);
  // The PTR data starts at 12 + 17 + 10 = 39, after the header, the service name and the fixed
  // fields, and its first byte is the label's length.
  const std::size_t len = packets[0][39];
  // Compares `len` + 2 bytes: the length byte, the characters and the root.
  EXPECT_TRUE(std::equal(packets[0].begin() + 39, packets[0].begin() + 40 + len + 1, packets[1].begin() + 39));
}

TEST(MdnsPackets, DurationToSecondsRoundsUpAndSaturates) {
  EXPECT_EQ(duration_to_secs(360s), 360u);
  EXPECT_EQ(duration_to_secs(1500ms), 2u);
  EXPECT_EQ(duration_to_secs(0s), 0u);
  // 200 years are 6,307,200,000 seconds, more than 32 bits hold, so the result stops at the
  // maximum instead of wrapping.
  EXPECT_EQ(duration_to_secs(std::chrono::hours(24 * 365 * 200)), UINT32_MAX);
}

// --- Reading ---------------------------------------------------------------------------------

const asio::ip::udp::endpoint kFrom(asio::ip::make_address("192.168.1.20"), 5353);

// A response in the layout other implementations use: PTR to <name>._p2p._udp.local, with the
// TXT record in `section` ("an" or "ar") and strings given.
std::vector<uint8_t> foreign_response(const std::vector<std::string>& strings, bool txt_in_answers,
                                      uint32_t ttl = 120, const std::string& txt_owner_case = "") {
  Packet p;
  append_u16(p, 0);
  append_u16(p, 0x8400);
  append_u16(p, 0);
  // The TXT record follows the PTR record in both layouts, so these two counts alone decide which
  // section it belongs to.
  append_u16(p, txt_in_answers ? 2 : 1);
  append_u16(p, 0);
  append_u16(p, txt_in_answers ? 0 : 1);
  append_qname(p, kServiceName);  // offset 12
  append_u16(p, kTypePtr);
  append_u16(p, 1);
  append_u32(p, ttl);
  // Built apart from the packet because its size, 1 + 4 + 2 = 7, has to be written before it.
  Packet target;
  target.push_back(4);
  for (char c : std::string("peer")) target.push_back(static_cast<uint8_t>(c));
  target.push_back(0xc0);  // pointer to _p2p._udp.local
  target.push_back(12);
  append_u16(p, static_cast<uint16_t>(target.size()));
  const std::size_t target_at = p.size();
  p.insert(p.end(), target.begin(), target.end());
  if (txt_owner_case.empty()) {
    // The owner is a pointer to the PTR target, which itself ends in a pointer, so reading this
    // name takes two jumps. The offset must stay below 256 to fit the one byte.
    p.push_back(0xc0);
    p.push_back(static_cast<uint8_t>(target_at));
  } else {
    // Spells the owner out in full, so a test can vary its case or make it differ from the PTR
    // target.
    append_qname(p, txt_owner_case);
  }
  append_u16(p, kTypeTxt);
  append_u16(p, 0x8001);
  append_u32(p, ttl);
  // Each string gets its own length byte, and the record length below covers all of them. A string
  // must be at most 255 bytes.
  Packet data;
  for (const auto& s : strings) {
    data.push_back(static_cast<uint8_t>(s.size()));
    data.insert(data.end(), s.begin(), s.end());
  }
  append_u16(p, static_cast<uint16_t>(data.size()));
  p.insert(p.end(), data.begin(), data.end());
  return p;
}

MdnsResponse as_response(const std::vector<uint8_t>& bytes) {
  // The result has two layers: an error for a datagram that cannot be read, and an empty value for
  // one that reads but is not for us.
  auto parsed = MdnsPacket::new_from_bytes(bytes, kFrom);
  EXPECT_TRUE(parsed && *parsed) << (parsed ? "ignored" : parsed.error().message);
  return std::get<MdnsResponse>((*parsed)->kind());
}

// The default `local` is a fresh random id, so no peer in a test is taken for ourselves unless the
// test passes its id.
std::vector<std::string> discovered_texts(const MdnsResponse& r, const PeerId& local = PeerId::random()) {
  std::vector<std::string> out;
  for (const auto& d : r.extract_discovered(Instant{}, local)) out.push_back(d.address.to_string());
  return out;
}

TEST(MdnsPackets, OurOwnResponseReadsBack) {
  // One address of each kind, to show that IPv4, IPv6 and DNS hosts are all replaced by the
  // sender's IP.
  const std::vector<Multiaddr> addrs{addr("/ip4/127.0.0.1/udp/4242/quic-v1"), addr("/ip6/::1/udp/9/quic-v1"),
                                     addr("/dns4/example.org/udp/7/quic-v1")};
  const auto packets = build_query_response(9, peer(), addrs, 360s);
  const auto r = as_response(packets[0]);
  ASSERT_EQ(r.peers().size(), 1u);
  EXPECT_EQ(r.peers()[0].peer_id, peer());
  EXPECT_EQ(r.peers()[0].ttl, 360u);
  // The observed address carries the sender's port 5353, while the discovered addresses below keep
  // the ports that were announced.
  EXPECT_EQ(r.observed_address().to_string(), "/ip4/192.168.1.20/udp/5353");
  // Every announced address is dialled at the IP the answer came from.
  EXPECT_EQ(discovered_texts(r), (std::vector<std::string>{
                                     "/ip4/192.168.1.20/udp/4242/quic-v1/p2p/" + kId,
                                     "/ip4/192.168.1.20/udp/9/quic-v1/p2p/" + kId,
                                     "/ip4/192.168.1.20/udp/7/quic-v1/p2p/" + kId,
                                 }));
  // The response still parses and lists the peer; the filtering happens in `extract_discovered`,
  // by comparing with the local id.
  EXPECT_TRUE(discovered_texts(r, peer()).empty()) << "our own answers yield nothing";
}

TEST(MdnsPackets, TxtStringRules) {
  const std::string good = "dnsaddr=/ip4/10.0.0.1/udp/1/quic-v1/p2p/" + kId;
  const std::string other_peer = "dnsaddr=/ip4/10.0.0.3/udp/1/quic-v1/p2p/" + PeerId::random().to_base58();
  // `want` holds complete address texts in the order they are discovered, and is empty when the
  // strings yield nothing.
  struct Case {
    std::string name;
    std::vector<std::string> strings;
    std::vector<std::string> want;  // discovered ports
  };
  const std::string at = "/ip4/192.168.1.20/udp/";
  // A bad string only yields no address; the datagram must still parse as a response. Quotes are
  // stripped only as a pair. The peer id comes from the `/p2p/` ending, not from the label `peer`,
  // and strings naming a different peer than the first are skipped. An address must begin with a
  // host part, since that is what the sender's IP replaces.
  const std::vector<Case> cases{
      {"plain", {good}, {at + "1/quic-v1/p2p/" + kId}},
      {"quoted", {"\"" + good + "\""}, {at + "1/quic-v1/p2p/" + kId}},
      {"open quote", {"\"" + good}, {}},
      {"lone quote", {"\""}, {}},
      {"other key", {"foo=/ip4/10.0.0.1/udp/1/quic-v1/p2p/" + kId}, {}},
      {"no p2p ending", {"dnsaddr=/ip4/10.0.0.1/udp/1/quic-v1"}, {}},
      {"not a multiaddress", {"dnsaddr=/ip4/nope/p2p/" + kId}, {}},
      {"bad utf-8", {"dnsaddr=/dns4/\xff/udp/1/p2p/" + kId}, {}},
      {"second peer skipped", {good, other_peer}, {at + "1/quic-v1/p2p/" + kId}},
      {"tcp first kept", {"dnsaddr=/ip4/10.0.0.1/tcp/5/p2p/" + kId}, {"/ip4/192.168.1.20/tcp/5/p2p/" + kId}},
      {"no ip first dropped", {"dnsaddr=/udp/5/quic-v1/p2p/" + kId}, {}},
  };
  for (const auto& c : cases) {
    // The section holding the TXT record must make no difference to the result.
    for (bool in_answers : {false, true}) {
      const auto r = as_response(foreign_response(c.strings, in_answers));
      EXPECT_EQ(discovered_texts(r), c.want) << c.name << (in_answers ? " (answer section)" : "");
    }
  }
}

TEST(MdnsPackets, TxtOwnerMatchesWithoutCaseAndTtlIsClamped) {
  const std::string good = "dnsaddr=/ip4/10.0.0.1/udp/1/quic-v1/p2p/" + kId;
  // Only the case differs from the PTR target here, while the next line changes the label itself
  // and so loses the record.
  EXPECT_EQ(discovered_texts(as_response(foreign_response({good}, true, 120, "PEER._P2P._udp.LOCAL"))).size(), 1u);
  EXPECT_TRUE(discovered_texts(as_response(foreign_response({good}, true, 120, "other._p2p._udp.local"))).empty());

  const Instant now{};
  const auto one_day = as_response(foreign_response({good}, false, 86400));
  // A ttl of 86400 seconds is cut to `kMaxPeerTtl`; the one-second ttl below is under the limit
  // and is kept as sent.
  EXPECT_EQ(one_day.extract_discovered(now, PeerId::random()).at(0).expiry, now + kMaxPeerTtl);
  const auto short_ttl = as_response(foreign_response({good}, false, 1));
  EXPECT_EQ(short_ttl.extract_discovered(now, PeerId::random()).at(0).expiry, now + 1s);
}

TEST(MdnsPackets, ClassifiesDatagrams) {
  // Builds a message with questions only, each name written in full, so the names and flags are
  // all that varies.
  auto question = [](std::initializer_list<std::string_view> names, uint16_t flags) {
    Packet p;
    append_u16(p, 0x7777);
    append_u16(p, flags);
    append_u16(p, static_cast<uint16_t>(names.size()));
    append_u16(p, 0);
    append_u16(p, 0);
    append_u16(p, 0);
    for (auto n : names) {
      append_qname(p, n);
      append_u16(p, kTypeTxt);  // type and class are not looked at
      append_u16(p, 0x8001);
    }
    return p;
  };
  auto kind = [](const Packet& p) -> std::string {
    auto r = MdnsPacket::new_from_bytes(p, kFrom);
    if (!r) return "error";
    if (!*r) return "ignored";
    // The index follows the order of the variant's alternatives: query, response, service
    // enumeration.
    switch ((*r)->kind().index()) {
      case 0: return "query " + std::to_string(std::get<MdnsQuery>((*r)->kind()).query_id);
      case 1: return "response";
      default: return "enumeration " + std::to_string(std::get<MdnsServiceDiscovery>((*r)->kind()).query_id);
    }
  };
  EXPECT_EQ(kind(question({}, 0x0000)), "response") << "no questions: a response whatever the flags";
  // The service name comes second and still decides the kind, so it takes precedence over the
  // enumeration name. 30583 is 0x7777, the id set above.
  EXPECT_EQ(kind(question({"_services._dns-sd._udp.local", "_p2p._udp.local"}, 0)), "query 30583");
  EXPECT_EQ(kind(question({"_services._dns-sd._udp.local"}, 0)), "enumeration 30583");
  // This is stricter than the matching of TXT owners, which ignores case.
  EXPECT_EQ(kind(question({"_P2P._udp.local"}, 0)), "ignored") << "names compare with their case";
  EXPECT_EQ(kind(question({"_http._tcp.local"}, 0)), "ignored");
  EXPECT_EQ(kind(Packet{1, 2, 3}), "error");
  EXPECT_EQ(kind(build_query_with_id(5)), "query 5");
  // It carries the enumeration name, but as an answer and not a question, so it counts as a
  // response.
  EXPECT_EQ(kind(build_service_discovery_response(5, 1s)), "response");
}

}  // namespace

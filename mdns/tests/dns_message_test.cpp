// The DNS reader against malformed and hostile messages, as one table.
#include <gtest/gtest.h>

#include <string>

#include <zolv_crypto/hex.hpp>

#include "zolv_mdns/dns_message.hpp"
#include "zolv_mdns/packets.hpp"

namespace {

using namespace zolv_mdns;

// Twelve bytes with a fixed id and response flags; the counts are written as given, whether or not
// that many entries follow. The first name after it therefore starts at offset 12, which is what
// the pointers `0xc0, 12` below refer to.
std::vector<uint8_t> header(uint16_t qd, uint16_t an, uint16_t ns = 0, uint16_t ar = 0) {
  Packet p;
  append_u16(p, 0xabcd);
  append_u16(p, 0x8400);
  append_u16(p, qd);
  append_u16(p, an);
  append_u16(p, ns);
  append_u16(p, ar);
  return p;
}

void bytes(Packet& p, std::initializer_list<int> b) {
  for (int v : b) p.push_back(static_cast<uint8_t>(v));
}

// Writes no closing zero, so the caller ends the name with a root byte or a pointer. The size must
// stay at 63 or below, as a larger length byte sets the top bits that mark another label type.
void label(Packet& p, const std::string& s) {
  p.push_back(static_cast<uint8_t>(s.size()));
  p.insert(p.end(), s.begin(), s.end());
}

// A record header after its name: type, class, ttl, rdlength.
void rr(Packet& p, uint16_t type, uint16_t rdlength) {
  // `rdlength` is only declared here and never compared with the bytes that follow, so a case can
  // make it too long or too short.
  append_u16(p, type);
  append_u16(p, 1);
  append_u32(p, 60);
  append_u16(p, rdlength);
}

// `error` is a fragment looked for in the reader's message. An empty `first_name` on a message
// that reads means the name is not compared.
struct Case {
  std::string name;
  Packet message;
  std::string error;  // empty: must read
  std::string first_name = "";  // the first question's or answer's name, when it reads
};

std::vector<Case> cases() {
  std::vector<Case> out;
  {
    Case c{"truncated header", {0, 1, 2}, "truncated"};
    out.push_back(c);
  }
  {
    Packet p = header(1, 0);
    label(p, std::string(63, 'a'));
    // The root byte, then type 12 (PTR) and class 1, which complete the question.
    bytes(p, {0, 0, 12, 0, 1});
    out.push_back({"63-byte label", p, "", std::string(63, 'a') + "."});
  }
  {
    Packet p = header(1, 0);
    bytes(p, {64});  // 0x40: a reserved label type, not a 64-byte label
    p.insert(p.end(), 64, 'a');
    bytes(p, {0, 0, 12, 0, 1});
    out.push_back({"64-byte label", p, "reserved label type"});
  }
  {
    Packet p = header(1, 0);
    for (int i = 0; i < 4; ++i) label(p, std::string(63, 'a'));  // 256 bytes with the root
    bytes(p, {0, 0, 12, 0, 1});
    out.push_back({"256-byte name", p, "longer than 255"});
  }
  {
    Packet p = header(1, 0);
    for (int i = 0; i < 3; ++i) label(p, std::string(63, 'a'));
    // Each 63-byte label takes 64 bytes, so 3 * 64 + 62 + 1 for the root is exactly 255.
    label(p, std::string(61, 'a'));  // 255 bytes with the root
    bytes(p, {0, 0, 12, 0, 1});
    out.push_back({"255-byte name", p, "", ""});
  }
  {
    Packet p = header(1, 0);
    // The name starts at offset 12 and eight bytes follow the header, so offset 20 is just past
    // the end of the message.
    bytes(p, {0xc0, 20, 0, 12, 0, 1, 0, 0});
    out.push_back({"forward pointer", p, "does not point back"});
  }
  {
    Packet p = header(1, 0);
    bytes(p, {0xc0, 12, 0, 12, 0, 1});
    out.push_back({"pointer to itself", p, "does not point back"});
  }
  {
    // Each name is one label then a pointer to the previous name: the 18th needs 17 jumps.
    Packet p = header(18, 0);
    // Names start at 12, 19, 27 and so on up to 147, so every offset fits the pointer's low byte
    // and `0xc0` can stay fixed as the first byte.
    std::size_t prev = 0;
    for (int i = 0; i < 18; ++i) {
      const std::size_t at = p.size();
      label(p, "x");
      if (i == 0) {
        bytes(p, {0});
      } else {
        bytes(p, {0xc0, static_cast<int>(prev)});
      }
      bytes(p, {0, 12, 0, 1});
      prev = at;
    }
    out.push_back({"17 pointer jumps", p, "too many compression pointers"});
  }
  {
    Packet p = header(17, 0);
    std::size_t prev = 0;
    for (int i = 0; i < 17; ++i) {
      const std::size_t at = p.size();
      label(p, "x");
      if (i == 0) {
        bytes(p, {0});
      } else {
        bytes(p, {0xc0, static_cast<int>(prev)});
      }
      bytes(p, {0, 12, 0, 1});
      prev = at;
    }
    // The last name collects one label at its own position and one after each of its 16 jumps, 17
    // in all.
    std::string want;
    for (int i = 0; i < 17; ++i) want += "x.";
    out.push_back({"16 pointer jumps", p, "", want});
  }
  {
    Packet p = header(1, 0);
    bytes(p, {0x80, 1, 0, 0, 12, 0, 1});
    out.push_back({"label type 10", p, "reserved label type"});
  }
  {
    // The sections count together: 200 questions and 57 answers make 257. No records follow, yet
    // the error must be about the count and not about truncation.
    Packet p = header(200, 57);
    out.push_back({"257 records announced", p, "too many records"});
  }
  {
    Packet p = header(0, 0, 0, 0xffff);
    out.push_back({"65535 additionals announced", p, "too many records"});
  }
  {
    Packet p = header(1, 0);
    label(p, "abc");
    out.push_back({"name without its end", p, "runs past"});
  }
  {
    Packet p = header(0, 1);
    bytes(p, {0});
    rr(p, kTypeTxt, 4);
    bytes(p, {5, 'a', 'b', 'c'});
    out.push_back({"TXT string past its record", p, "TXT string runs past"});
  }
  {
    Packet p = header(0, 2);
    bytes(p, {0});
    // The string claims five bytes but its record holds only two after the length. The next record
    // supplies enough bytes to read on, so the limit has to be the RDATA and not the end of the
    // message.
    rr(p, kTypeTxt, 3);
    bytes(p, {5, 'a', 'b'});
    bytes(p, {0});
    rr(p, kTypeA, 4);
    bytes(p, {10, 0, 0, 1});
    out.push_back({"TXT string past its RDATA into the next record", p, "TXT string runs past"});
  }
  {
    Packet p = header(0, 1);
    bytes(p, {0});
    // The name takes four bytes (length, two letters, root), which leaves one of the five unused.
    rr(p, kTypePtr, 5);
    label(p, "ab");
    bytes(p, {0, 0});
    out.push_back({"PTR data longer than its name", p, "longer than its name"});
  }
  {
    Packet p = header(0, 1);
    bytes(p, {0});
    // The name needs five bytes, two more than the record declares, although the message does
    // contain them.
    rr(p, kTypePtr, 3);
    label(p, "abc");
    bytes(p, {0});
    out.push_back({"PTR name past its RDATA", p, "runs past its field"});
  }
  {
    Packet p = header(0, 1);
    bytes(p, {0});
    rr(p, kTypeA, 40);
    bytes(p, {1, 2, 3, 4});
    out.push_back({"RDATA past the message", p, "record data truncated"});
  }
  {
    Packet p = header(0, 1);
    bytes(p, {0});
    // An empty TXT record is accepted, and bytes after the last announced record are ignored.
    rr(p, kTypeTxt, 0);
    bytes(p, {1, 2, 3});
    out.push_back({"empty TXT and trailing bytes", p, "", "."});
  }
  {
    Packet p = header(1, 1);
    label(p, "_p2p");
    label(p, "_udp");
    label(p, "local");
    bytes(p, {0, 0, 12, 0, 1});
    bytes(p, {0xc0, 12});
    // Seven bytes: the length, four letters and a two-byte pointer to the question's name.
    rr(p, kTypePtr, 7);
    label(p, "peer");
    bytes(p, {0xc0, 12});
    out.push_back({"compressed PTR", p, "", "_p2p._udp.local."});
  }
  {
    Packet p = header(0, 1);
    bytes(p, {0});
    append_u16(p, kTypeTxt);
    out.push_back({"record header truncated", p, "truncated"});
  }
  return out;
}

TEST(DnsReader, EdgeCases) {
  for (const auto& c : cases()) {
    auto m = read_dns_message(c.message);
    if (c.error.empty()) {
      ASSERT_TRUE(m) << c.name << ": " << m.error().message;
      if (!c.first_name.empty()) {
        // The last question is taken because in the pointer chain it is the one with the most
        // jumps.
        const auto& n = m->questions.empty() ? m->answers.at(0).name : m->questions.back().name;
        EXPECT_EQ(n.to_text(), c.first_name) << c.name;
      }
    } else {
      ASSERT_FALSE(m) << c.name;
      EXPECT_NE(m.error().message.find(c.error), std::string::npos) << c.name << ": " << m.error().message;
    }
  }
}

TEST(DnsReader, ReadsRecordData) {
  Packet p = header(1, 1);
  label(p, "_p2p");
  label(p, "_udp");
  label(p, "local");
  bytes(p, {0, 0, 12, 0, 1});
  bytes(p, {0xc0, 12});
  // 1 + 4 + 2 bytes of name plus the stray one make 8.
  rr(p, kTypePtr, 8);
  label(p, "Peer");
  bytes(p, {0xc0, 12, 0});  // a stray byte after the name, inside RDATA
  EXPECT_FALSE(read_dns_message(p));
  p.pop_back();
  // The last seven bytes are now the RDATA, so the low byte of rdlength sits eight from the end.
  p[p.size() - 8] = 7;  // rdlength without it
  auto m = read_dns_message(p);
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->id, 0xabcd);
  EXPECT_EQ(m->flags, 0x8400);
  const auto& target = std::get<DnsName>(m->answers.at(0).data);
  EXPECT_EQ(target.to_text(), "Peer._p2p._udp.local.");
  EXPECT_TRUE(target.equals_ignore_case(DnsName{{"peer", "_P2P", "_udp", "local"}}));
  EXPECT_FALSE(target.equals_ignore_case(DnsName{{"peer", "_p2p", "_udp"}}));
  EXPECT_TRUE(m->answers.at(0).name.is({"_p2p", "_udp", "local"}));
  EXPECT_EQ(DnsName{}.to_text(), ".");
}

}  // namespace

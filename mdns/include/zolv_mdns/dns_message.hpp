#pragma once
// A reader of RFC 1035 messages for datagrams from the LAN: every read is bounds-checked, names
// follow compression pointers only backwards and only a few times, and what one message may
// allocate is capped, so any datagram a host sends costs at most a few kilobytes to reject.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zolv_mdns {

// Longest label and name (wire length: length bytes, labels and the final zero), RFC 1035 2.3.4.
inline constexpr std::size_t kMaxLabel = 63;
inline constexpr std::size_t kMaxName = 255;
// Compression pointers followed while reading one name; real names need two or three.
inline constexpr std::size_t kMaxPointerJumps = 16;
// Questions and records a message may announce in all four sections: a 4096-byte datagram holds
// at most about 300 minimal records, and our own responses carry 30.
inline constexpr std::size_t kMaxRecords = 256;

inline constexpr uint16_t kTypeA = 1;
inline constexpr uint16_t kTypePtr = 12;
inline constexpr uint16_t kTypeTxt = 16;
inline constexpr uint16_t kTypeAaaa = 28;
inline constexpr uint16_t kTypeSrv = 33;

struct DnsError {
  std::string message;
};

// A domain name as its labels (raw bytes, without the root label).
struct DnsName {
  std::vector<std::string> labels;

  // Labels joined by "." with a trailing ".", the root as ".".
  std::string to_text() const;
  // Label by label, ASCII letters compared without regard to case.
  bool equals_ignore_case(const DnsName& other) const;
  // Exactly these labels, letter case included.
  bool is(std::initializer_list<std::string_view> labels) const;
  friend bool operator==(const DnsName&, const DnsName&) = default;
};

struct DnsQuestion {
  DnsName name;
  uint16_t type = 0;
  uint16_t klass = 0;
};

// Record data this reader understands; other types keep their raw bytes.
using RecordData = std::variant<std::vector<uint8_t>,         // raw RDATA of any other type
                                DnsName,                      // PTR target
                                std::vector<std::string>>;    // TXT character-strings

struct DnsRecord {
  DnsName name;
  uint16_t type = 0;
  uint16_t klass = 0;
  uint32_t ttl = 0;
  RecordData data;
};

struct DnsMessage {
  uint16_t id = 0;
  uint16_t flags = 0;
  std::vector<DnsQuestion> questions;
  std::vector<DnsRecord> answers;
  std::vector<DnsRecord> authorities;
  std::vector<DnsRecord> additionals;
};

// Reads one message; bytes after the last record are ignored, as other readers do.
std::expected<DnsMessage, DnsError> read_dns_message(std::span<const uint8_t> bytes);

}  // namespace zolv_mdns

#pragma once
// Just enough of the protobuf wire format for the small messages of this stack.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace zolv_p2p::pb {

enum WireType : uint8_t { Varint = 0, Fixed64 = 1, LengthDelimited = 2, Fixed32 = 5 };

struct Field {
  uint32_t number = 0;
  WireType type = Varint;
  uint64_t varint = 0;               // Varint
  std::span<const uint8_t> bytes;    // LengthDelimited
};

// Reads fields one by one; a malformed field stops the reader with failed() set.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> in) : in_(in) {}
  // The next field, nullopt at the end or on a malformed field (see failed()).
  std::optional<Field> next();
  bool failed() const { return failed_; }

 private:
  std::optional<uint64_t> read_varint();
  std::span<const uint8_t> in_;
  std::size_t pos_ = 0;
  bool failed_ = false;
};

void write_varint(std::vector<uint8_t>& out, uint64_t v);
void write_varint_field(std::vector<uint8_t>& out, uint32_t number, uint64_t v);
void write_bytes_field(std::vector<uint8_t>& out, uint32_t number, std::span<const uint8_t> bytes);
void write_string_field(std::vector<uint8_t>& out, uint32_t number, std::string_view text);

}  // namespace zolv_p2p::pb

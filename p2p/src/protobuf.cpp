/*
 * Reads and writes the protobuf wire format field by field, without any knowledge of message
 * types. Reader walks a borrowed buffer through next, and the write functions append to a caller's
 * vector, building strings and bytes from the same varint writer.
 */
#include "protobuf.hpp"

namespace zolv_p2p::pb {

std::optional<uint64_t> Reader::read_varint() {
  uint64_t v = 0;
  for (int i = 0; i < 10; ++i) {
    if (pos_ >= in_.size()) return std::nullopt;
    const uint8_t b = in_[pos_++];
    // Nine bytes carry 63 bits, so the tenth may add just one more.
    if (i == 9 && b > 1) return std::nullopt;  // more than 64 bits
    v |= uint64_t{b & 0x7fu} << (7 * i);
    if ((b & 0x80) == 0) return v;
  }
  return std::nullopt;
}

// Returns nullopt both at the end of input and on malformed data; failed_ tells them apart and
// makes later calls stop too.
std::optional<Field> Reader::next() {
  if (failed_ || pos_ >= in_.size()) return std::nullopt;
  auto fail = [this]() -> std::optional<Field> {
    failed_ = true;
    return std::nullopt;
  };
  const auto key = read_varint();
  // Field numbers run from 1 to 2^29 - 1.
  if (!key || (*key >> 3) == 0 || (*key >> 3) > 0x1fffffff) return fail();
  Field f;
  f.number = static_cast<uint32_t>(*key >> 3);
  switch (*key & 7) {
    case Varint: {
      const auto v = read_varint();
      if (!v) return fail();
      f.type = Varint;
      f.varint = *v;
      break;
    }
    case Fixed64:
      if (in_.size() - pos_ < 8) return fail();
      f.type = Fixed64;
      // Fixed-width values are skipped, not stored in the field.
      pos_ += 8;
      break;
    case Fixed32:
      if (in_.size() - pos_ < 4) return fail();
      f.type = Fixed32;
      pos_ += 4;
      break;
    case LengthDelimited: {
      const auto len = read_varint();
      if (!len || *len > in_.size() - pos_) return fail();
      f.type = LengthDelimited;
      // A view into the input, so the buffer must outlive the field.
      f.bytes = in_.subspan(pos_, static_cast<std::size_t>(*len));
      pos_ += static_cast<std::size_t>(*len);
      break;
    }
    default:  // groups and reserved types are not used by these messages
      return fail();
  }
  return f;
}

void write_varint(std::vector<uint8_t>& out, uint64_t v) {
  while (v >= 0x80) {
    // Low seven bits go first, with the top bit marking more to come: 300 becomes 0xAC 0x02.
    out.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

void write_varint_field(std::vector<uint8_t>& out, uint32_t number, uint64_t v) {
  write_varint(out, (uint64_t{number} << 3) | Varint);
  write_varint(out, v);
}

void write_bytes_field(std::vector<uint8_t>& out, uint32_t number, std::span<const uint8_t> bytes) {
  // The key packs number and wire type: field 2 gives 2 * 8 + 2 = 0x12.
  write_varint(out, (uint64_t{number} << 3) | LengthDelimited);
  write_varint(out, bytes.size());
  out.insert(out.end(), bytes.begin(), bytes.end());
}

void write_string_field(std::vector<uint8_t>& out, uint32_t number, std::string_view text) {
  write_bytes_field(out, number, {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

}  // namespace zolv_p2p::pb

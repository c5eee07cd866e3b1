/*
 * Converts messages to and from their wire form: a request is a four-byte big-endian length and
 * then the payload, a response is a single byte. RequestReader rebuilds a request from pieces of
 * any size, keeping its progress between calls.
 */
#include "zolv_network/messaging.hpp"

#include <cstring>

#include <fmt/format.h>

namespace zolv_network {

CodecError CodecError::too_large(uint64_t n) {
  return {Kind::InvalidData, fmt::format("message too large: {} bytes (max {})", n, kMaxMessageSize)};
}

// Most significant byte first: a length of 258 becomes 0, 0, 1, 2.
std::array<uint8_t, 4> encode_request_header(uint32_t length) {
  return {static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16), static_cast<uint8_t>(length >> 8),
          static_cast<uint8_t>(length)};
}

std::vector<uint8_t> encode_request(const MessageRequest& request) {
  const auto header = encode_request_header(static_cast<uint32_t>(request.data.size()));
  std::vector<uint8_t> out(header.size() + request.data.size());
  std::memcpy(out.data(), header.data(), header.size());
  if (!request.data.empty()) std::memcpy(out.data() + header.size(), request.data.data(), request.data.size());
  return out;
}

uint8_t encode_response(const MessageResponse& response) { return response.accepted ? 1 : 0; }

MessageResponse decode_response(uint8_t byte) { return MessageResponse{byte == 1}; }

// Returns how many bytes it took; those past the end of the request stay with the caller.
std::expected<std::size_t, CodecError> RequestReader::feed(std::span<const uint8_t> bytes) {
  std::size_t used = 0;
  if (header_got_ < 4) {
    while (header_got_ < 4 && used < bytes.size()) header_[header_got_++] = bytes[used++];
    if (header_got_ < 4) return used;
    length_ = (uint32_t{header_[0]} << 24) | (uint32_t{header_[1]} << 16) | (uint32_t{header_[2]} << 8) |
              uint32_t{header_[3]};
  }
  // Checked before any payload byte is stored; data_ then grows only by what has arrived, not by
  // the announced length.
  if (length_ > kMaxMessageSize) return std::unexpected(CodecError::too_large(length_));
  const std::size_t take = std::min<std::size_t>(bytes.size() - used, length_ - data_.size());
  if (take > 0) {
    const std::size_t at = data_.size();
    data_.resize(at + take);
    std::memcpy(data_.data() + at, bytes.data() + used, take);
  }
  return used + take;
}

}  // namespace zolv_network

/*
 * Negotiates which protocol a stream will speak, by exchanging length-prefixed lines that end in a
 * newline. The dialer proposes its protocols one at a time in order, and the listener echoes the
 * one it supports or answers that it is not available. Both feed incoming bytes to a line reader,
 * which copes with lines split across or packed into one read. The caller sends step.send, and
 * once step.agreed is set it treats step.rest as the first data of the agreed protocol.
 */
#include "zolv_p2p/multistream.hpp"

#include <algorithm>

#include "zolv_p2p/varint.hpp"

namespace zolv_p2p {
namespace {

MultistreamError error(MultistreamError::Kind kind, std::string message) { return {kind, std::move(message)}; }

void append(std::vector<uint8_t>& out, const std::vector<uint8_t>& more) { out.insert(out.end(), more.begin(), more.end()); }

// The next complete line after the multistream header, which is checked and skipped once; none
// while more bytes are needed.
std::expected<std::optional<std::string>, MultistreamError> next_after_header(MultistreamLineReader& reader,
                                                                              bool& header_seen) {
  for (;;) {
    auto line = reader.next();
    // Errors, incomplete input and lines after the header pass straight through; just the first
    // complete line falls to the header check.
    if (!line || !*line || header_seen) return line;
    if (**line != kMultistreamProtocol)
      return std::unexpected(error(MultistreamError::Kind::BadHeader, "unexpected multistream header"));
    header_seen = true;
  }
}

}  // namespace

std::vector<uint8_t> encode_multistream_line(std::string_view text) {
  std::vector<uint8_t> out;
  // The length counts the newline too: "/a" is sent as 3, '/', 'a', '\n'.
  append_uvarint(out, text.size() + 1);
  out.insert(out.end(), text.begin(), text.end());
  out.push_back('\n');
  return out;
}

void MultistreamLineReader::feed(std::span<const uint8_t> bytes) {
  // Drop consumed lines, so a peer that keeps proposing cannot grow the buffer.
  if (pos_ > 0) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_));
    pos_ = 0;
  }
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
}

std::expected<std::optional<std::string>, MultistreamError> MultistreamLineReader::next() {
  const std::span<const uint8_t> avail(buf_.data() + pos_, buf_.size() - pos_);
  const auto len = decode_uvarint(avail);
  if (!len) {
    // Incomplete input leaves pos_ alone, so the next call starts again from the same length
    // prefix with more bytes behind it.
    if (len.error() == VarintError::Incomplete) return std::optional<std::string>{};
    return std::unexpected(error(MultistreamError::Kind::Malformed, "malformed length prefix"));
  }
  if (len->value == 0) return std::unexpected(error(MultistreamError::Kind::Malformed, "empty message"));
  // Checked before waiting for the body, so an oversized message is refused on its prefix and is
  // not buffered first.
  if (len->value > kMaxMultistreamLine) return std::unexpected(error(MultistreamError::Kind::Malformed, "message too long"));
  const auto n = static_cast<std::size_t>(len->value);
  if (avail.size() - len->length < n) return std::optional<std::string>{};
  const auto body = avail.subspan(len->length, n);
  if (body.back() != '\n') return std::unexpected(error(MultistreamError::Kind::Malformed, "message does not end in a newline"));
  pos_ += len->length + n;
  return std::optional<std::string>(std::string(body.begin(), body.end() - 1));
}

// Hands over the bytes that followed the last line read. They already belong to the agreed
// protocol and would be lost if they stayed in the reader.
std::vector<uint8_t> MultistreamLineReader::take_rest() {
  std::vector<uint8_t> rest(buf_.begin() + static_cast<std::ptrdiff_t>(pos_), buf_.end());
  buf_.clear();
  pos_ = 0;
  return rest;
}

MultistreamDialer::MultistreamDialer(std::vector<std::string> protocols) : protocols_(std::move(protocols)) {}

std::vector<uint8_t> MultistreamDialer::start() {
  auto out = encode_multistream_line(kMultistreamProtocol);
  // The first proposal goes out with the header without waiting for the peer's, and on_data
  // expects the answer to it at current_ 0.
  if (!protocols_.empty()) append(out, encode_multistream_line(protocols_[0]));
  return out;
}

std::expected<MultistreamStep, MultistreamError> MultistreamDialer::on_data(std::span<const uint8_t> bytes) {
  MultistreamStep step;
  if (agreed_) {
    // After agreement the reader is bypassed: bytes pass through untouched, with the protocol
    // repeated in the step.
    step.agreed = protocols_[current_];
    step.rest.assign(bytes.begin(), bytes.end());
    return step;
  }
  if (protocols_.empty()) return std::unexpected(error(MultistreamError::Kind::NotSupported, "no protocol to propose"));
  reader_.feed(bytes);
  for (;;) {
    auto line = next_after_header(reader_, header_seen_);
    if (!line) return std::unexpected(line.error());
    if (!*line) return step;
    const std::string& text = **line;
    if (text == protocols_[current_]) {
      agreed_ = true;
      step.agreed = text;
      step.rest = reader_.take_rest();
      return step;
    }
    if (text != kMultistreamNotAvailable)
      return std::unexpected(error(MultistreamError::Kind::UnexpectedLine, "unexpected answer to a proposal"));
    // A refusal moves on to the next proposal. With two protocols, the second refusal makes
    // current_ 2 and ends the negotiation.
    if (++current_ >= protocols_.size())
      return std::unexpected(error(MultistreamError::Kind::NotSupported, "protocol not supported by the peer"));
    append(step.send, encode_multistream_line(protocols_[current_]));
  }
}

MultistreamListener::MultistreamListener(std::vector<std::string> supported) : supported_(std::move(supported)) {}

std::vector<uint8_t> MultistreamListener::start() {
  // Calling start is optional. It sends the header early, and this flag then stops on_data from
  // sending it again.
  header_sent_ = true;
  return encode_multistream_line(kMultistreamProtocol);
}

std::expected<MultistreamStep, MultistreamError> MultistreamListener::on_data(std::span<const uint8_t> bytes) {
  MultistreamStep step;
  if (agreed_) {
    step.agreed = agreed_protocol_;
    step.rest.assign(bytes.begin(), bytes.end());
    return step;
  }
  if (failed_) return std::unexpected(*failed_);
  reader_.feed(bytes);
  for (;;) {
    auto line = next_after_header(reader_, header_seen_);
    if (!line) {
      // With answers already queued, the error travels inside the step so that they can still be
      // sent, and failed_ makes the next call return it.
      if (step.send.empty()) return std::unexpected(line.error());
      failed_ = line.error();  // the answers so far still go out
      step.failed = line.error();
      return step;
    }
    // Comes before the test for a missing line, because the dialer may send its header alone and
    // wait for ours.
    if (header_seen_ && !header_sent_) {  // answer the dialer's header with ours
      header_sent_ = true;
      append(step.send, encode_multistream_line(kMultistreamProtocol));
    }
    if (!*line) return step;
    const std::string& text = **line;
    if (std::find(supported_.begin(), supported_.end(), text) != supported_.end()) {
      agreed_ = true;
      agreed_protocol_ = text;
      append(step.send, encode_multistream_line(text));
      step.agreed = text;
      step.rest = reader_.take_rest();
      return step;
    }
    // The loop goes on, so several proposals arriving in one read are answered in order in a
    // single step.
    append(step.send, encode_multistream_line(kMultistreamNotAvailable));
  }
}

}  // namespace zolv_p2p

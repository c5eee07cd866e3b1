#pragma once
// multistream-select 1.0 as a state machine without I/O: feed it the bytes read from a stream,
// write out what it returns. Messages are a varint length, then the text, then "\n".
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zolv_p2p {

inline constexpr std::string_view kMultistreamProtocol = "/multistream/1.0.0";
inline constexpr std::string_view kMultistreamNotAvailable = "na";
// Longest message accepted, newline included; protocol names are far shorter.
inline constexpr std::size_t kMaxMultistreamLine = 1024;

struct MultistreamError {
  enum class Kind {
    Malformed,      // bad length prefix, missing "\n", or a line too long
    BadHeader,      // the peer speaks another multistream version
    UnexpectedLine, // the dialer received an answer that fits no proposal
    NotSupported,   // the listener refused every protocol the dialer offered
  };
  Kind kind;
  std::string message;
};

// varint(len(text) + 1) text "\n"
std::vector<uint8_t> encode_multistream_line(std::string_view text);

// Splits a byte stream into multistream lines.
class MultistreamLineReader {
 public:
  void feed(std::span<const uint8_t> bytes);
  // The next complete line without its "\n", nullopt when more bytes are needed.
  std::expected<std::optional<std::string>, MultistreamError> next();
  // Bytes not yet consumed as lines (they belong to the negotiated protocol).
  std::vector<uint8_t> take_rest();

 private:
  std::vector<uint8_t> buf_;
  std::size_t pos_ = 0;
};

// What a state machine wants after a call.
struct MultistreamStep {
  std::vector<uint8_t> send;            // write these bytes to the stream (may be empty)
  std::optional<std::string> agreed;    // set once a protocol is agreed
  std::vector<uint8_t> rest;            // bytes after the negotiation, for the agreed protocol
  // The negotiation failed after `send` was filled: send it, then give up. (A dialer that wrote
  // its request right behind a refused proposal still hears the "na".)
  std::optional<MultistreamError> failed;
};

// Dialer: sends the header and its first proposal at once, without waiting for the listener's
// header, and tries the next protocol after each "na".
class MultistreamDialer {
 public:
  explicit MultistreamDialer(std::vector<std::string> protocols);
  // Header plus first proposal. Protocol data may be written right after these bytes when only
  // one protocol is offered.
  std::vector<uint8_t> start();
  std::expected<MultistreamStep, MultistreamError> on_data(std::span<const uint8_t> bytes);
  bool done() const { return agreed_; }

 private:
  std::vector<std::string> protocols_;
  std::size_t current_ = 0;
  bool header_seen_ = false;
  bool agreed_ = false;
  MultistreamLineReader reader_;
};

// Listener: answers the header, agrees to the first supported proposal and answers "na" to
// anything else; keeps bytes that follow the proposal in the same read.
class MultistreamListener {
 public:
  explicit MultistreamListener(std::vector<std::string> supported);
  // Our header, to send before anything arrives. Without this call the header goes out in
  // answer to the dialer's.
  std::vector<uint8_t> start();
  std::expected<MultistreamStep, MultistreamError> on_data(std::span<const uint8_t> bytes);
  bool done() const { return agreed_; }

 private:
  std::vector<std::string> supported_;
  std::string agreed_protocol_;
  bool header_seen_ = false;
  bool header_sent_ = false;
  bool agreed_ = false;
  std::optional<MultistreamError> failed_;
  MultistreamLineReader reader_;
};

}  // namespace zolv_p2p

/*
 * Represents a network failure as a kind and a text, built through one named factory per kind. The
 * fmt formatter at the end prints the text from to_string, so an error can be passed straight to
 * fmt calls.
 */
#pragma once
#include <string>
#include <utility>

#include <fmt/format.h>

namespace zolv_network {

class NetworkError {
 public:
  // Being a scoped enum, it lets the factories below carry the same names as the enumerators.
  enum class Kind { Swarm, Dial, Dht, Messaging, PeerNotFound, Transport, Codec, Timeout, ChannelClosed };

  static NetworkError Swarm(std::string text) { return {Kind::Swarm, std::move(text)}; }
  static NetworkError Dial(std::string text) { return {Kind::Dial, std::move(text)}; }
  static NetworkError Dht(std::string text) { return {Kind::Dht, std::move(text)}; }
  static NetworkError Messaging(std::string text) { return {Kind::Messaging, std::move(text)}; }
  static NetworkError PeerNotFound(std::string text) { return {Kind::PeerNotFound, std::move(text)}; }
  static NetworkError Transport(std::string text) { return {Kind::Transport, std::move(text)}; }
  static NetworkError Codec(std::string text) { return {Kind::Codec, std::move(text)}; }
  static NetworkError Timeout() { return {Kind::Timeout, {}}; }
  static NetworkError ChannelClosed() { return {Kind::ChannelClosed, {}}; }

  Kind kind() const { return kind_; }
  // The carried text (empty for Timeout and ChannelClosed).
  const std::string& text() const { return text_; }
  // Display text.
  std::string to_string() const;

  friend bool operator==(const NetworkError&, const NetworkError&) = default;

 private:
  // Private, so new errors come from the factories, which keeps the text empty for Timeout and
  // ChannelClosed.
  NetworkError(Kind k, std::string t) : kind_(k), text_(std::move(t)) {}
  Kind kind_;
  std::string text_;
};

}  // namespace zolv_network

template <>
struct fmt::formatter<zolv_network::NetworkError> : fmt::formatter<std::string_view> {
  // Inheriting the string_view formatter makes width and alignment apply to the whole message; the
  // temporary string outlives the call.
  auto format(const zolv_network::NetworkError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};

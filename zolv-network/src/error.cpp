/*
 * Turns a NetworkError into one line of text: a prefix chosen by its kind followed by the stored
 * detail, except for timeouts and closed channels, whose texts are fixed.
 */
#include "zolv_network/error.hpp"

namespace zolv_network {

std::string NetworkError::to_string() const {
  switch (kind_) {
    case Kind::Swarm: return "swarm error: " + text_;
    case Kind::Dial: return "dial error: " + text_;
    case Kind::Dht: return "DHT error: " + text_;
    case Kind::Messaging: return "messaging error: " + text_;
    case Kind::PeerNotFound: return "peer not found: " + text_;
    case Kind::Transport: return "transport error: " + text_;
    case Kind::Codec: return "codec error: " + text_;
    case Kind::Timeout: return "operation timed out";
    case Kind::ChannelClosed: return "channel closed";
  }
  return {};
}

}  // namespace zolv_network

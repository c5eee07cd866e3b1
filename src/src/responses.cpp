/*
 * Turns the program's response records into JSON objects and builds two of those records, identity
 * details and network status. The to_json overloads are found by the JSON library through argument
 * lookup, so a record can be assigned or pushed into a JSON value directly. Each overload for a
 * struct starts from a fresh object, and members come out in the order they are assigned.
 */
#include "zolv_desktop_lib/responses.hpp"

#include <zolv_crypto/hex.hpp>
#include <zolv_crypto/primitives.hpp>

namespace zolv_desktop_lib {
namespace {

// Gives a JSON array of numbers from 0 to 255, one for each byte.
ordered_json bytes_json(const std::vector<uint8_t>& bytes) {
  ordered_json a = ordered_json::array();
  for (uint8_t b : bytes) a.push_back(static_cast<unsigned>(b));
  return a;
}

// An empty optional becomes null, so the key stays in the object. Both branches name ordered_json
// because the conditional needs one common type.
ordered_json optional_text(const std::optional<std::string>& s) { return s ? ordered_json(*s) : ordered_json(nullptr); }

}  // namespace

// Uses only the first 16 of the 32 digest bytes. They give 32 upper-case hex digits, split into
// four groups of eight with three spaces, 35 characters in all.
std::string identity_fingerprint(std::span<const uint8_t, 32> digest) {
  const std::string hex = zolv_crypto::hex_encode_upper(digest.first(16));
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 8) {
    // The space goes before each group but the first, so the text neither starts nor ends with
    // one.
    if (i != 0) out.push_back(' ');
    out.append(hex, i, 8);
  }
  return out;
}

// The hash bytes, their hex form and the fingerprint all come from one SHA-256 digest of the raw
// key, so they agree with each other. The fingerprint is upper case, unlike the separate hex
// fields.
IdentityInfo IdentityInfo::from_public_key(std::span<const uint8_t, 32> public_key) {
  const std::array<uint8_t, 32> digest = zolv_crypto::primitives::sha256(public_key);
  IdentityInfo info;
  info.public_key_bytes.assign(public_key.begin(), public_key.end());
  info.hash_bytes.assign(digest.begin(), digest.end());
  info.public_key_hex = zolv_crypto::hex_encode(public_key);
  info.public_key_hash_hex = zolv_crypto::hex_encode(digest);
  info.fingerprint = identity_fingerprint(digest);
  return info;
}

// Any value other than Maximum is reported as Standard.
std::string_view privacy_mode_name(PrivacyMode mode) {
  return mode == PrivacyMode::Maximum ? "Maximum" : "Standard";
}

void to_json(ordered_json& j, const IdentityInfo& v) {
  j = ordered_json::object();
  j["public_key_hex"] = v.public_key_hex;
  j["public_key_hash_hex"] = v.public_key_hash_hex;
  j["public_key_bytes"] = bytes_json(v.public_key_bytes);
  j["hash_bytes"] = bytes_json(v.hash_bytes);
  j["fingerprint"] = v.fingerprint;
}

void to_json(ordered_json& j, const PeerInfo& v) {
  j = ordered_json::object();
  j["peer_id"] = v.peer_id;
  j["addresses"] = ordered_json(v.addresses);
  j["discovered_at"] = v.discovered_at;
}

void to_json(ordered_json& j, const NetworkStatus& v) {
  j = ordered_json::object();
  j["running"] = v.running;
  j["local_peer_id"] = optional_text(v.local_peer_id);
  j["peer_count"] = v.peer_count;
  ordered_json peers = ordered_json::array();
  // push_back converts each peer through the PeerInfo overload above.
  for (const auto& p : v.peers) peers.push_back(p);
  j["peers"] = std::move(peers);
  j["listen_addresses"] = ordered_json(v.listen_addresses);
}

void to_json(ordered_json& j, const CryptoStats& v) {
  j = ordered_json::object();
  j["messages_encrypted"] = v.messages_encrypted;
  j["messages_decrypted"] = v.messages_decrypted;
  j["ratchet_steps"] = v.ratchet_steps;
  j["sealed_sender_wraps"] = v.sealed_sender_wraps;
  j["bytes_encrypted"] = v.bytes_encrypted;
}

void to_json(ordered_json& j, const PrivacyMode& v) { j = std::string(privacy_mode_name(v)); }

void to_json(ordered_json& j, const LockoutState& v) {
  j = ordered_json::object();
  j["failed_attempts"] = v.failed_attempts;
  j["is_locked_out"] = v.is_locked_out;
  j["lockout_remaining_secs"] = v.lockout_remaining_secs;
  j["max_attempts_before_wipe"] = v.max_attempts_before_wipe;
}

void to_json(ordered_json& j, const PollingConfig& v) {
  j = ordered_json::object();
  j["enabled"] = v.enabled;
  j["interval_seconds"] = v.interval_seconds;
  j["last_poll_at"] = v.last_poll_at;
}

void to_json(ordered_json& j, const WalletBalance& v) {
  j = ordered_json::object();
  j["balance_cents"] = v.balance_cents;
  j["display"] = v.display;
}

void to_json(ordered_json& j, const MeshStatus& v) {
  j = ordered_json::object();
  j["available"] = v.available;
  j["active"] = v.active;
  j["nearby_count"] = v.nearby_count;
  j["transport"] = v.transport;
}

void to_json(ordered_json& j, const NetworkDiagnostics& v) {
  j = ordered_json::object();
  j["vpn_detected"] = v.vpn_detected;
  j["vpn_interface"] = optional_text(v.vpn_interface);
  j["multicast_works"] = v.multicast_works;
  j["guidance"] = optional_text(v.guidance);
  j["suggest_direct_connect"] = v.suggest_direct_connect;
}

NetworkStatus make_network_status(bool running, std::optional<std::string> local_peer_id,
                                  std::vector<PeerInfo> peers, std::vector<std::string> listen_addresses) {
  NetworkStatus s;
  s.running = running;
  s.local_peer_id = std::move(local_peer_id);
  // The count must be read before the vector is moved on the next line, since a moved-from vector
  // no longer holds the peers.
  s.peer_count = peers.size();
  s.peers = std::move(peers);
  s.listen_addresses = std::move(listen_addresses);
  return s;
}

}  // namespace zolv_desktop_lib

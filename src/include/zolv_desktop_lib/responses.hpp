#pragma once
// The records that the identity, security, privacy and network commands answer with, and their
// JSON forms: compact objects, keys in declared order, every key present.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "zolv_desktop_lib/models.hpp"  // to_json_text: compact, invalid UTF-8 replaced

namespace zolv_desktop_lib {

using ordered_json = nlohmann::ordered_json;

struct IdentityInfo {
  std::string public_key_hex;
  std::string public_key_hash_hex;
  std::vector<uint8_t> public_key_bytes;
  std::vector<uint8_t> hash_bytes;
  std::string fingerprint;

  // All five fields from the X25519 identity public key: its SHA-256 and the fingerprint (the
  // first 16 digest bytes as upper-case hex in four blank-separated groups of eight digits).
  static IdentityInfo from_public_key(std::span<const uint8_t, 32> public_key);
  friend bool operator==(const IdentityInfo&, const IdentityInfo&) = default;
};

// The fingerprint text of a SHA-256 digest.
std::string identity_fingerprint(std::span<const uint8_t, 32> digest);

// A discovered peer as kept in known_peers.
struct PeerInfo {
  std::string peer_id;
  std::vector<std::string> addresses;
  uint64_t discovered_at = 0;
  friend bool operator==(const PeerInfo&, const PeerInfo&) = default;
};

struct NetworkStatus {
  bool running = false;
  std::optional<std::string> local_peer_id;
  uint64_t peer_count = 0;
  std::vector<PeerInfo> peers;
  std::vector<std::string> listen_addresses;
};

struct CryptoStats {
  uint64_t messages_encrypted = 0;
  uint64_t messages_decrypted = 0;
  uint64_t ratchet_steps = 0;
  uint64_t sealed_sender_wraps = 0;
  uint64_t bytes_encrypted = 0;
  friend bool operator==(const CryptoStats&, const CryptoStats&) = default;
};

enum class PrivacyMode { Standard, Maximum };
std::string_view privacy_mode_name(PrivacyMode mode);

struct LockoutState {
  uint32_t failed_attempts = 0;
  bool is_locked_out = false;
  uint64_t lockout_remaining_secs = 0;
  uint32_t max_attempts_before_wipe = 0;
};

struct PollingConfig {
  bool enabled = true;
  uint32_t interval_seconds = 900;
  uint64_t last_poll_at = 0;
};

struct WalletBalance {
  uint64_t balance_cents = 0;
  std::string display = "$0.00";
};

struct MeshStatus {
  bool available = true;
  bool active = false;
  uint32_t nearby_count = 0;
  std::string transport = "mDNS + DNS-SD";
};

struct NetworkDiagnostics {
  bool vpn_detected = false;
  std::optional<std::string> vpn_interface;
  bool multicast_works = false;
  std::optional<std::string> guidance;
  bool suggest_direct_connect = false;
};

void to_json(ordered_json& j, const IdentityInfo& v);
void to_json(ordered_json& j, const PeerInfo& v);
void to_json(ordered_json& j, const NetworkStatus& v);
void to_json(ordered_json& j, const CryptoStats& v);
void to_json(ordered_json& j, const PrivacyMode& v);
void to_json(ordered_json& j, const LockoutState& v);
void to_json(ordered_json& j, const PollingConfig& v);
void to_json(ordered_json& j, const WalletBalance& v);
void to_json(ordered_json& j, const MeshStatus& v);
void to_json(ordered_json& j, const NetworkDiagnostics& v);

// A NetworkStatus whose peer_count is the number of peers given.
NetworkStatus make_network_status(bool running, std::optional<std::string> local_peer_id,
                                  std::vector<PeerInfo> peers, std::vector<std::string> listen_addresses);

}  // namespace zolv_desktop_lib

// JSON forms of the answer records, field for field.
#include <string>

#include <gtest/gtest.h>

#include "zolv_desktop_lib/responses.hpp"

namespace zolv_desktop_lib {
namespace {

// The key bytes are 0, 8, 16 and so on up to 31 * 8 = 248, which still fits in a byte. They are
// all different, so a swapped or dropped byte shows in both the hex text and the number list.
IdentityInfo sample_identity() {
  std::array<uint8_t, 32> pk{};
  for (std::size_t i = 0; i < pk.size(); ++i) pk[i] = static_cast<uint8_t>(i * 8);
  return IdentityInfo::from_public_key(pk);
}

// The records are compared as text, not as parsed JSON, so the order of the fields and the absence
// of blanks are part of what is checked. The identity row takes its hash and fingerprint from the
// sample itself and so checks just their place and form; their values are covered by the next
// test.
TEST(Records, JsonForms) {
  NetworkDiagnostics with_vpn{true, "utun3", false, "Use direct connect", true};
  // The rows include the edges of the format: a missing optional becomes null and not an absent
  // field, the largest 64-bit count keeps all its digits, and a byte that is not UTF-8 becomes the
  // replacement character EF BF BD instead of an error.
  struct Case {
    const char* name;
    // Filled while the table is built, so all records are converted before the first comparison.
    std::string actual;
    std::string expected;
  } cases[] = {
      {"IdentityInfo", to_json_text(sample_identity()),
       R"({"public_key_hex":"0008101820283038404850586068707880889098a0a8b0b8c0c8d0d8e0e8f0f8",)"
       R"("public_key_hash_hex":")" + sample_identity().public_key_hash_hex + R"(",)"
       R"("public_key_bytes":[0,8,16,24,32,40,48,56,64,72,80,88,96,104,112,120,128,136,144,152,160,168,176,184,192,200,208,216,224,232,240,248],)"
       R"("hash_bytes":)" + ordered_json(sample_identity().hash_bytes).dump() + R"(,)"
       R"("fingerprint":")" + sample_identity().fingerprint + R"("})"},
      {"NetworkStatus before start", to_json_text(make_network_status(false, std::nullopt, {}, {})),
       R"({"running":false,"local_peer_id":null,"peer_count":0,"peers":[],"listen_addresses":[]})"},
      {"NetworkStatus running",
       to_json_text(make_network_status(true, "12D3KooWpeer", {PeerInfo{"12D3KooWother", {"/ip4/10.0.0.2/udp/4001/quic-v1"}, 1700000000000}},
                                        {"/ip4/127.0.0.1/udp/5000/quic-v1/p2p/12D3KooWpeer"})),
       R"({"running":true,"local_peer_id":"12D3KooWpeer","peer_count":1,)"
       R"("peers":[{"peer_id":"12D3KooWother","addresses":["/ip4/10.0.0.2/udp/4001/quic-v1"],"discovered_at":1700000000000}],)"
       R"("listen_addresses":["/ip4/127.0.0.1/udp/5000/quic-v1/p2p/12D3KooWpeer"]})"},
      {"CryptoStats", to_json_text(CryptoStats{1, 2, 3, 4, 18446744073709551615ull}),
       R"({"messages_encrypted":1,"messages_decrypted":2,"ratchet_steps":3,"sealed_sender_wraps":4,"bytes_encrypted":18446744073709551615})"},
      {"PrivacyMode Standard", to_json_text(PrivacyMode::Standard), R"("Standard")"},
      {"PrivacyMode Maximum", to_json_text(PrivacyMode::Maximum), R"("Maximum")"},
      {"LockoutState", to_json_text(LockoutState{4, true, 29, 0}),
       R"({"failed_attempts":4,"is_locked_out":true,"lockout_remaining_secs":29,"max_attempts_before_wipe":0})"},
      {"PollingConfig", to_json_text(PollingConfig{}), R"({"enabled":true,"interval_seconds":900,"last_poll_at":0})"},
      {"WalletBalance", to_json_text(WalletBalance{}), R"({"balance_cents":0,"display":"$0.00"})"},
      {"MeshStatus", to_json_text(MeshStatus{}),
       R"({"available":true,"active":false,"nearby_count":0,"transport":"mDNS + DNS-SD"})"},
      {"NetworkDiagnostics empty", to_json_text(NetworkDiagnostics{}),
       R"({"vpn_detected":false,"vpn_interface":null,"multicast_works":false,"guidance":null,"suggest_direct_connect":false})"},
      {"NetworkDiagnostics full", to_json_text(with_vpn),
       R"({"vpn_detected":true,"vpn_interface":"utun3","multicast_works":false,"guidance":"Use direct connect","suggest_direct_connect":true})"},
      {"invalid UTF-8 replaced", to_json_text(PeerInfo{"bad\xff", {}, 0}),
       "{\"peer_id\":\"bad\xEF\xBF\xBD\",\"addresses\":[],\"discovered_at\":0}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // EXPECT lets the loop go on after a mismatch, so one run shows all the records that differ.
    EXPECT_EQ(c.actual, c.expected);
  }
}

TEST(Records, IdentityInfoFromPublicKey) {
  // SHA-256 of 32 zero bytes.
  std::array<uint8_t, 32> zero{};
  const auto info = IdentityInfo::from_public_key(zero);
  EXPECT_EQ(info.public_key_hex, std::string(64, '0'));
  EXPECT_EQ(info.public_key_hash_hex, "66687aadf862bd776c8fc18b8e9f8e20089714856ee233b3902a591d0d5f2925");
  // The fingerprint is the first 16 of the 32 hash bytes, in upper case and split into four groups
  // of eight digits. The hash text above stays in lower case and undivided.
  EXPECT_EQ(info.fingerprint, "66687AAD F862BD77 6C8FC18B 8E9F8E20");
  EXPECT_EQ(info.hash_bytes.size(), 32u);
  // The bytes are kept as numbers beside the hex text, since the JSON form carries both.
  EXPECT_EQ(info.public_key_bytes, std::vector<uint8_t>(32, 0));
}

}  // namespace
}  // namespace zolv_desktop_lib

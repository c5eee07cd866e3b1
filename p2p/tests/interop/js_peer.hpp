#pragma once
// The js peer (the shared driver) as the interop tests see it: its listening address as our
// multiaddress, and a fixture that fails in CI when the peer is missing.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <zolv_test/js_peer.hpp>

#include <zolv_crypto/hex.hpp>
#include <zolv_p2p/multiaddr.hpp>

namespace interop_test {

using json = nlohmann::json;
namespace fs = std::filesystem;
using zolv_p2p::Multiaddr;
using zolv_test::js_dir;

class JsPeer : public zolv_test::JsPeer {
 public:
  using zolv_test::JsPeer::JsPeer;

  // The first address a listening js peer announces.
  std::optional<Multiaddr> listening_address() {
    auto text = listening_text();
    if (!text) return std::nullopt;
    auto addr = Multiaddr::parse(*text);
    if (!addr) return std::nullopt;
    return *addr;
  }
};

class JsInterop : public ::testing::Test {
 protected:
  void SetUp() override { ZOLV_REQUIRE_JS_PEER(); }
};

inline std::string hex_of(const std::vector<uint8_t>& v) { return zolv_crypto::hex_encode(v); }

}  // namespace interop_test

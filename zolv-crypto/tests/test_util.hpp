/*
 * Supplies tests with fixed inputs: decoded hex, arrays and secrets of one repeated byte, and a
 * random source that follows a script. Bad hex and unexpected draws throw, so a mistake in a test
 * shows up as an error rather than as odd data.
 */
#pragma once
#include <cstdint>
#include <deque>
#include <span>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "zolv_crypto/hex.hpp"
#include "zolv_crypto/random.hpp"
#include "zolv_crypto/secret.hpp"

namespace zolv_test {

inline std::vector<uint8_t> unhex(std::string_view h) {
  auto v = zolv_crypto::hex_decode(h);
  if (!v) throw std::invalid_argument("bad hex in test");
  return *v;
}

template <std::size_t N>
std::array<uint8_t, N> filled(uint8_t b) {
  std::array<uint8_t, N> a;
  a.fill(b);
  return a;
}

inline zolv_crypto::SecretArray<32> secret_of(uint8_t b) {
  auto a = filled<32>(b);
  return zolv_crypto::SecretArray<32>(std::span<const uint8_t, 32>(a));
}

inline std::vector<uint8_t> bytes_of(const zolv_crypto::SecretBytes& s) { return {s.span().begin(), s.span().end()}; }

// Hands out queued byte strings in order, so every random draw of a call is fixed.
class ScriptedRandom final : public zolv_crypto::RandomSource {
 public:
  void push(std::vector<uint8_t> bytes) { queue_.push_back(std::move(bytes)); }
  void fill(std::span<uint8_t> out) override {
    // A draw must match the front entry's size exactly, and nothing is removed when it does not.
    // Entries therefore go in one per draw, in draw order.
    if (queue_.empty() || queue_.front().size() != out.size()) throw std::logic_error("unexpected random draw");
    std::copy(queue_.front().begin(), queue_.front().end(), out.begin());
    queue_.pop_front();
  }
  bool drained() const { return queue_.empty(); }

 private:
  std::deque<std::vector<uint8_t>> queue_;
};

}  // namespace zolv_test

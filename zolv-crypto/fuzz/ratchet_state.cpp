// Stored ratchet states are read back at start-up; any byte string must either fail cleanly or
// read into a state that writes and reads back to itself.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "zolv_crypto/ratchet.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using zolv_crypto::ratchet::DoubleRatchet;
  auto r = DoubleRatchet::from_bytes({data, size});
  if (!r) {
    if (r.error().detail() != "ratchet state too short") std::abort();
    return 0;
  }
  const auto once = r->to_bytes();
  auto again = DoubleRatchet::from_bytes(once.span());
  if (!again) std::abort();
  const auto twice = again->to_bytes();
  if (once.size() != twice.size() || std::memcmp(once.data(), twice.data(), once.size()) != 0) std::abort();
  if (r->skipped_key_count() > zolv_crypto::ratchet::kMaxSkip) std::abort();
  return 0;
}

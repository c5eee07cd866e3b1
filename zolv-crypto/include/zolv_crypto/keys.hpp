/*
 * Wraps 32 secret bytes in a template whose tag serves only to tell key kinds apart, so passing a
 * ChainKey where a MessageKey is expected does not compile.
 */
#pragma once
// The 32-byte key types of the ratchet. Each wipes itself when dropped and on request.
#include <cstdint>
#include <span>

#include <sodium.h>

#include "zolv_crypto/secret.hpp"

namespace zolv_crypto::keys {

template <class Tag>
class Key32 {
 public:
  Key32() = default;
  explicit Key32(std::span<const uint8_t, 32> bytes) : bytes_(bytes) {}
  static Key32 from_bytes(std::span<const uint8_t, 32> bytes) { return Key32(bytes); }

  std::span<const uint8_t, 32> as_bytes() const { return bytes_.span(); }
  const uint8_t* data() const { return bytes_.data(); }
  static constexpr std::size_t size() { return 32; }
  // The object stays usable afterwards and reads as 32 zero bytes. sodium_memzero is used because
  // the compiler may drop a plain memset.
  void wipe() { sodium_memzero(bytes_.data(), 32); }

  friend bool operator==(const Key32& a, const Key32& b) { return a.bytes_ == b.bytes_; }

 private:
  SecretArray<32> bytes_;
};

struct RootKeyTag;
struct ChainKeyTag;
struct MessageKeyTag;
struct SessionKeyTag;

using RootKey = Key32<RootKeyTag>;
using ChainKey = Key32<ChainKeyTag>;
using MessageKey = Key32<MessageKeyTag>;
using SessionKey = Key32<SessionKeyTag>;

}  // namespace zolv_crypto::keys

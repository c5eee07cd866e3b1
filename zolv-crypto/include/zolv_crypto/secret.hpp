/*
 * Holds secret bytes in two owning types, one of fixed and one of run-time size, that overwrite
 * their storage with sodium_memzero on destruction. Both hand out raw pointers and spans into that
 * storage, so a view must not outlive its object. Copying is allowed, and every copy then wipes
 * itself separately.
 */
#pragma once
// Key material lives only in these types: they wipe themselves when destroyed and have no
// stream or fmt formatter, so a secret cannot end up in a log line by accident.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <sodium.h>

namespace zolv_crypto {

template <std::size_t N>
class SecretArray {
 public:
  SecretArray() { bytes_.fill(0); }
  explicit SecretArray(std::span<const uint8_t, N> src) { std::copy(src.begin(), src.end(), bytes_.begin()); }
  // Declaring the copies and the destructor suppresses the implicit moves, so std::move on a
  // SecretArray copies and the source keeps its bytes until it is destroyed.
  SecretArray(const SecretArray&) = default;
  SecretArray& operator=(const SecretArray&) = default;
  ~SecretArray() { sodium_memzero(bytes_.data(), N); }

  uint8_t* data() { return bytes_.data(); }
  const uint8_t* data() const { return bytes_.data(); }
  static constexpr std::size_t size() { return N; }
  std::span<uint8_t, N> span() { return bytes_; }
  std::span<const uint8_t, N> span() const { return bytes_; }
  uint8_t& operator[](std::size_t i) { return bytes_[i]; }
  const uint8_t& operator[](std::size_t i) const { return bytes_[i]; }

  // Constant time.
  friend bool operator==(const SecretArray& a, const SecretArray& b) {
    return sodium_memcmp(a.bytes_.data(), b.bytes_.data(), N) == 0;
  }

 private:
  std::array<uint8_t, N> bytes_;
};

// Variable-length secret bytes (plaintexts, derived key streams).
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t n) : bytes_(n, 0) {}
  explicit SecretBytes(std::span<const uint8_t> src) : bytes_(src.begin(), src.end()) {}
  SecretBytes(const SecretBytes&) = default;
  SecretBytes(SecretBytes&& o) noexcept : bytes_(std::move(o.bytes_)) {}
  SecretBytes& operator=(const SecretBytes& o) {
    // The old bytes go first, since the vector may drop or only partly reuse its buffer; without
    // the self check, the object would wipe its own contents.
    if (this != &o) { wipe(); bytes_ = o.bytes_; }
    return *this;
  }
  SecretBytes& operator=(SecretBytes&& o) noexcept {
    if (this != &o) { wipe(); bytes_ = std::move(o.bytes_); }
    return *this;
  }
  ~SecretBytes() { wipe(); }

  uint8_t* data() { return bytes_.data(); }
  const uint8_t* data() const { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  std::span<uint8_t> span() { return bytes_; }
  std::span<const uint8_t> span() const { return bytes_; }
  void resize(std::size_t n) {
    // Shrinking a vector keeps its capacity, and wipe() reaches only size() bytes, so the cut tail
    // must be zeroed here.
    if (n < bytes_.size()) sodium_memzero(bytes_.data() + n, bytes_.size() - n);
    bytes_.resize(n);
  }

 private:
  void wipe() {
    if (!bytes_.empty()) sodium_memzero(bytes_.data(), bytes_.size());
  }
  std::vector<uint8_t> bytes_;
};

}  // namespace zolv_crypto

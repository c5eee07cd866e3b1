#pragma once
// The system keychain: generic-password items named by a service and an account.
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include <zolv_crypto/secret.hpp>

namespace zolv_platform {

class Keychain {
 public:
  virtual ~Keychain() = default;

  // The item's bytes; nullopt only when the keychain positively has no such item. Any other
  // failure (locked keychain, refused or dismissed unlock, no service) is an error text.
  virtual std::expected<std::optional<zolv_crypto::SecretBytes>, std::string> read(
      const std::string& service, const std::string& account) = 0;

  // Adds the item, or replaces the value of an existing one.
  virtual std::expected<void, std::string> write(const std::string& service, const std::string& account,
                                                 std::span<const uint8_t> value) = 0;

  // Removes the item; the result is not reported.
  virtual void remove(const std::string& service, const std::string& account) = 0;
};

// The desktop's Secret Service (libsecret), items in the default collection.
class SecretServiceKeychain final : public Keychain {
 public:
  std::expected<std::optional<zolv_crypto::SecretBytes>, std::string> read(const std::string& service,
                                                                         const std::string& account) override;
  std::expected<void, std::string> write(const std::string& service, const std::string& account,
                                         std::span<const uint8_t> value) override;
  void remove(const std::string& service, const std::string& account) override;
};

// A keychain held in memory (tests), with failures that can be switched on.
class InMemoryKeychain final : public Keychain {
 public:
  std::expected<std::optional<zolv_crypto::SecretBytes>, std::string> read(const std::string& service,
                                                                         const std::string& account) override;
  std::expected<void, std::string> write(const std::string& service, const std::string& account,
                                         std::span<const uint8_t> value) override;
  void remove(const std::string& service, const std::string& account) override;

  // When set, read/write fail with this text.
  void fail_reads(std::optional<std::string> text);
  void fail_writes(std::optional<std::string> text);
  int write_count() const;
  bool contains(const std::string& service, const std::string& account) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, zolv_crypto::SecretBytes> items_;
  std::optional<std::string> read_failure_;
  std::optional<std::string> write_failure_;
  int writes_ = 0;
};

// The keychain in force: the Secret Service unless a test installed another.
Keychain& current_keychain();

// Installs `keychain` process-wide for its lifetime (tests only).
class ScopedKeychain {
 public:
  explicit ScopedKeychain(Keychain& keychain);
  ~ScopedKeychain();
  ScopedKeychain(const ScopedKeychain&) = delete;
  ScopedKeychain& operator=(const ScopedKeychain&) = delete;

 private:
  Keychain* previous_;
};

}  // namespace zolv_platform

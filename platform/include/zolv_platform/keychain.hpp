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

// Why the keychain gave no answer. Locked: the item or its collection is locked and the unlock
// was dismissed or could not be shown, which says nothing about whether an item exists.
struct KeychainError {
  enum class Kind { Failed, Locked };
  Kind kind = Kind::Failed;
  std::string text;
};

class Keychain {
 public:
  virtual ~Keychain() = default;

  // The item's bytes; nullopt only when a search that does not prompt finds no such item, locked
  // items included. A locked item is unlocked first (the service's prompt, waited for).
  virtual std::expected<std::optional<zolv_crypto::SecretBytes>, KeychainError> read(
      const std::string& service, const std::string& account) = 0;

  // Adds the item unless one exists (locked ones included) and answers the bytes the keychain
  // then holds: `value`, or the existing item's. Never replaces an item. A locked collection is
  // unlocked first; while it stays locked nothing is added.
  virtual std::expected<zolv_crypto::SecretBytes, KeychainError> add(const std::string& service,
                                                                    const std::string& account,
                                                                    std::span<const uint8_t> value) = 0;

  // Removes the item; the result is not reported.
  virtual void remove(const std::string& service, const std::string& account) = 0;
};

// The desktop's Secret Service (libsecret), items in the default collection.
class SecretServiceKeychain final : public Keychain {
 public:
  std::expected<std::optional<zolv_crypto::SecretBytes>, KeychainError> read(const std::string& service,
                                                                           const std::string& account) override;
  std::expected<zolv_crypto::SecretBytes, KeychainError> add(const std::string& service, const std::string& account,
                                                            std::span<const uint8_t> value) override;
  void remove(const std::string& service, const std::string& account) override;
};

// A keychain held in memory (tests), with failures that can be switched on.
class InMemoryKeychain final : public Keychain {
 public:
  std::expected<std::optional<zolv_crypto::SecretBytes>, KeychainError> read(const std::string& service,
                                                                           const std::string& account) override;
  std::expected<zolv_crypto::SecretBytes, KeychainError> add(const std::string& service, const std::string& account,
                                                            std::span<const uint8_t> value) override;
  void remove(const std::string& service, const std::string& account) override;

  // Sets the item, replacing any (tests seed the keychain with it).
  void write(const std::string& service, const std::string& account, std::span<const uint8_t> value);
  // When set, reads / adds fail with this text.
  void fail_reads(std::optional<std::string> text);
  void fail_writes(std::optional<std::string> text);
  // While locked, reads and adds answer a locked error with this text (an unlock that stays
  // dismissed).
  void set_locked(std::optional<std::string> text);
  // Items written or added.
  int write_count() const;
  bool contains(const std::string& service, const std::string& account) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, zolv_crypto::SecretBytes> items_;
  std::optional<std::string> read_failure_;
  std::optional<std::string> write_failure_;
  std::optional<std::string> locked_;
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

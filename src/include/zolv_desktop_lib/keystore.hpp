#pragma once
// Named secrets kept as AES-256-GCM files in the data folder, under a master key that lives in
// the system keychain.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include <zolv_crypto/secret.hpp>

namespace zolv_desktop_lib::keystore {

// Held while a key is made that must exist once: <data folder>/keychain.lock, locked against
// other processes (flock) and other threads; the holding thread may take it again.
class CreationLock {
 public:
  static std::expected<CreationLock, std::string> take();
  CreationLock(CreationLock&& o) noexcept;
  CreationLock& operator=(CreationLock&&) = delete;
  ~CreationLock();

 private:
  CreationLock() = default;
  bool held_ = true;
};

// Keychain account of the master key; the service is the application identifier.
inline constexpr std::string_view kMasterKeyAccount = "zolv_master_key";

// <data folder>/keystore/<name with "/" replaced by "_">.
std::expected<std::filesystem::path, std::string> keystore_file_path(std::string_view name);

// The 32-byte master key: cached after the first success; created only when a search that does
// not prompt finds no item at all, under <data folder>/keychain.lock, and never over an existing
// item. A locked keychain whose unlock is dismissed answers "System keychain is locked: {}"; a
// stored item of another length is an error, never replaced.
std::expected<zolv_crypto::SecretArray<32>, std::string> get_master_key();

// Stores or replaces the entry (atomically: a crash leaves the old file or the new one).
std::expected<void, std::string> store_key(std::string_view name, std::span<const uint8_t> secret);

std::expected<zolv_crypto::SecretBytes, std::string> retrieve_key(std::string_view name);

// Whether the entry's file is known to be absent. False when it exists or cannot be checked.
bool entry_missing(std::string_view name);

// Removes the entry's file (an entry this process has just written and must take back).
std::expected<void, std::string> remove_entry(std::string_view name);

namespace testing {
// Forgets the cached master key (tests switch keychains between cases).
void reset_master_key_cache();
}  // namespace testing

}  // namespace zolv_desktop_lib::keystore

#include "zolv_desktop_lib/keystore.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <blake3.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <sodium.h>
#include <zolv_crypto/random.hpp>
#include <zolv_platform/app_dirs.hpp>
#include <zolv_platform/files.hpp>
#include <zolv_platform/keychain.hpp>

#include "zolv_desktop_lib/logging.hpp"

namespace zolv_desktop_lib::keystore {
namespace {

constexpr std::size_t kNonceLen = 12;
constexpr std::size_t kTagLen = 16;

auto log() { return logging::logger(logging::kDesktopKeystore); }

// Set once per process after the first successful load or creation.
std::mutex g_master_mutex;
std::optional<zolv_crypto::SecretArray<32>> g_master_key;

std::string openssl_error(const char* fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return fallback;
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

zolv_crypto::SecretArray<32> entry_key(const zolv_crypto::SecretArray<32>& master, std::string_view name) {
  blake3_hasher h;
  blake3_hasher_init_keyed(&h, master.data());
  blake3_hasher_update(&h, name.data(), name.size());
  zolv_crypto::SecretArray<32> key;
  blake3_hasher_finalize(&h, key.data(), key.size());
  sodium_memzero(&h, sizeof h);
  return key;
}

struct CipherCtx {
  // EVP_CIPHER_CTX_free clears the context (key schedule included) before freeing it.
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

std::string keychain_error(const char* prefix, const zolv_platform::KeychainError& e) {
  if (e.kind == zolv_platform::KeychainError::Kind::Locked) return "System keychain is locked: " + e.text;
  return prefix + e.text;
}

// Caller holds g_master_mutex.
std::expected<zolv_crypto::SecretArray<32>, std::string> adopt(const zolv_crypto::SecretBytes& bytes, bool made_here) {
  if (bytes.size() != 32) {
    // Replacing it would orphan every entry encrypted under it; leave it for the user to fix.
    return std::unexpected("System keychain retrieve failed: the master key item holds " +
                           std::to_string(bytes.size()) + " bytes instead of 32");
  }
  g_master_key.emplace(std::span<const uint8_t, 32>(bytes.data(), 32));
  if (made_here) {
    log()->info("[ZOLV] Generated and stored new master key in keychain");
  } else {
    log()->info("[ZOLV] Master key loaded from keychain");
  }
  return *g_master_key;
}

// The creation lock: one open file in this process, taken by one thread at a time (a
// recursive mutex lets the holder nest), locked with flock against other processes.
std::recursive_mutex g_creation_mutex;
int g_creation_fd = -1;
int g_creation_depth = 0;

}  // namespace

std::expected<std::filesystem::path, std::string> keystore_file_path(std::string_view name) {
  auto base = zolv_platform::app_data_dir();
  if (!base) return std::unexpected(std::string("cannot determine data directory"));
  std::string file(name);
  for (char& c : file) {
    if (c == '/') c = '_';
  }
  return *base / "keystore" / file;
}

std::expected<CreationLock, std::string> CreationLock::take() {
  std::unique_lock hold(g_creation_mutex);
  if (g_creation_depth == 0) {
    auto base = zolv_platform::app_data_dir();
    if (!base) return std::unexpected(std::string("cannot determine data directory"));
    if (auto d = zolv_platform::create_private_dirs(*base); !d) return std::unexpected("create data dir: " + d.error());
    const auto path = *base / "keychain.lock";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return std::unexpected("open creation lock: " + std::string(std::strerror(errno)));
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno != EINTR) {
        const std::string text = std::strerror(errno);
        ::close(fd);
        return std::unexpected("take creation lock: " + text);
      }
    }
    g_creation_fd = fd;
  }
  ++g_creation_depth;
  hold.release();  // kept locked until the guard goes
  return CreationLock();
}

CreationLock::CreationLock(CreationLock&& o) noexcept : held_(std::exchange(o.held_, false)) {}

CreationLock::~CreationLock() {
  if (!held_) return;
  if (--g_creation_depth == 0) {
    ::close(g_creation_fd);  // closing releases the flock
    g_creation_fd = -1;
  }
  g_creation_mutex.unlock();
}

std::expected<zolv_crypto::SecretArray<32>, std::string> get_master_key() {
  std::lock_guard lock(g_master_mutex);  // also keeps two first callers in this process from both creating one
  if (g_master_key) return *g_master_key;

  auto& keychain = zolv_platform::current_keychain();
  const std::string service(zolv_platform::kAppIdentifier), account(kMasterKeyAccount);
  auto item = keychain.read(service, account);
  if (!item) return std::unexpected(keychain_error("System keychain retrieve failed: ", item.error()));
  if (item->has_value()) return adopt(**item, false);

  // No item at all: make one, under a lock in the data folder so that two processes starting
  // together cannot each make a key. The search is repeated under the lock: the other process
  // may have added its key a moment ago.
  auto guard = CreationLock::take();
  if (!guard) return std::unexpected(guard.error());
  item = keychain.read(service, account);
  if (!item) return std::unexpected(keychain_error("System keychain retrieve failed: ", item.error()));
  if (item->has_value()) return adopt(**item, false);

  zolv_crypto::SecretArray<32> fresh;
  zolv_crypto::random_bytes(fresh.span());
  // Adds only: an item that appeared meanwhile (another data folder, another user of the
  // keychain) is adopted, never replaced.
  auto stored = keychain.add(service, account, fresh.span());
  if (!stored) return std::unexpected(keychain_error("System keychain store failed: ", stored.error()));
  return adopt(*stored, stored->size() == 32 && std::equal(fresh.span().begin(), fresh.span().end(), stored->data()));
}

std::expected<void, std::string> store_key(std::string_view name, std::span<const uint8_t> secret) {
  auto master = get_master_key();
  if (!master) return std::unexpected(master.error());
  const auto key = entry_key(*master, name);

  std::vector<uint8_t> content(kNonceLen + secret.size() + kTagLen);
  {
    CipherCtx c;
    if (!c.ctx || EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key.data(), nullptr) != 1) {
      return std::unexpected("AES init: " + openssl_error("cipher setup failed"));
    }
    zolv_crypto::random_bytes(std::span<uint8_t>(content.data(), kNonceLen));
    int len = 0;
    if (EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, nullptr, content.data()) != 1 ||
        (!secret.empty() && EVP_EncryptUpdate(c.ctx, content.data() + kNonceLen, &len, secret.data(),
                                              static_cast<int>(secret.size())) != 1) ||
        EVP_EncryptFinal_ex(c.ctx, content.data() + kNonceLen + len, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kTagLen, content.data() + kNonceLen + secret.size()) != 1) {
      return std::unexpected("AES encrypt: " + openssl_error("encryption failed"));
    }
  }

  auto path = keystore_file_path(name);
  if (!path) return std::unexpected(path.error());
  if (auto d = zolv_platform::create_private_dirs(path->parent_path()); !d) {
    return std::unexpected("create keystore dir: " + d.error());
  }
  // Temporary file (0600), synced, renamed over the entry: a crash leaves the old or the new one.
  if (auto w = zolv_platform::write_file_atomic(*path, content); !w) {
    return std::unexpected("write keystore file: " + w.error());
  }
  return {};
}

std::expected<zolv_crypto::SecretBytes, std::string> retrieve_key(std::string_view name) {
  auto path = keystore_file_path(name);
  if (!path) return std::unexpected(path.error());
  auto content = zolv_platform::read_file(*path);
  if (!content) return std::unexpected("key not found: " + std::string(name) + " (" + content.error() + ")");
  const auto& data = *content;
  if (data.size() < kNonceLen + kTagLen) return std::unexpected(std::string("encrypted data too short"));

  auto master = get_master_key();
  if (!master) return std::unexpected(master.error());
  const auto key = entry_key(*master, name);

  const std::size_t n = data.size() - kNonceLen - kTagLen;
  zolv_crypto::SecretBytes plain(n);
  CipherCtx c;
  if (!c.ctx || EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key.data(), nullptr) != 1) {
    return std::unexpected("AES init: " + openssl_error("cipher setup failed"));
  }
  int len = 0;
  std::vector<uint8_t> tag(data.end() - kTagLen, data.end());
  // Tag comparison inside OpenSSL's GCM finalisation is constant time.
  if (EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, nullptr, data.data()) != 1 ||
      (n > 0 &&
       EVP_DecryptUpdate(c.ctx, plain.data(), &len, data.data() + kNonceLen, static_cast<int>(n)) != 1) ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kTagLen, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(c.ctx, plain.data() + len, &len) != 1) {
    return std::unexpected("AES decrypt: " + openssl_error("authentication failed"));
  }
  return plain;
}

bool entry_missing(std::string_view name) {
  auto path = keystore_file_path(name);
  if (!path) return false;
  struct stat st{};
  return ::lstat(path->c_str(), &st) != 0 && errno == ENOENT;
}

std::expected<void, std::string> remove_entry(std::string_view name) {
  auto path = keystore_file_path(name);
  if (!path) return std::unexpected(path.error());
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
    return std::unexpected("remove keystore file: " + std::string(std::strerror(errno)));
  }
  return {};
}

namespace testing {
void reset_master_key_cache() {
  std::lock_guard lock(g_master_mutex);
  g_master_key.reset();
}
}  // namespace testing

}  // namespace zolv_desktop_lib::keystore

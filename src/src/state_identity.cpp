// The user's long-term identity: made once, kept in the key store, summarised for the front-end.
#include <zolv_crypto/primitives.hpp>
#include <zolv_crypto/random.hpp>

#include "zolv_desktop_lib/blocking.hpp"
#include "zolv_desktop_lib/keystore.hpp"
#include "zolv_desktop_lib/logging.hpp"
#include "zolv_desktop_lib/state.hpp"

namespace zolv_desktop_lib {
namespace {

auto log() { return logging::logger(logging::kDesktopState); }


struct MadeIdentity {
  CryptoIdentity identity;
  IdentityInfo info;
  bool from_key_store = false;
};

// The identity whose keys the key store holds: a later call must never overwrite them (they may
// be the only copy of an identity that was made while no database was open).
std::expected<MadeIdentity, std::string> stored_identity() {
  auto unreadable = [](const std::string& why) {
    return std::unexpected("Identity keys in the key store cannot be read: " + why);
  };
  auto identity_key = keystore::retrieve_key(kIdentityKeyEntry);
  if (!identity_key) return unreadable(identity_key.error());
  auto signing_key = keystore::retrieve_key(kSigningKeyEntry);
  if (!signing_key) return unreadable(signing_key.error());
  if (identity_key->size() != 32 || signing_key->size() != 64) return unreadable("unexpected key length");
  auto identity = CryptoIdentity::from_key_bytes(std::span<const uint8_t, 32>(identity_key->data(), 32),
                                                 std::span<const uint8_t, 64>(signing_key->data(), 64));
  if (!identity) return unreadable(identity.error());
  IdentityInfo info = IdentityInfo::from_public_key(identity->public_key());
  return MadeIdentity{std::move(*identity), std::move(info), true};
}

// A new identity whose two key-store entries are both written, or an error and no entry. With
// `store` false it is kept in memory only and drawn afresh; stored, it is the session identity
// (`session`: its stored bytes), so the key shown is the key peers see.
std::expected<MadeIdentity, std::string> new_identity(bool store, const zolv_crypto::SecretBytes& session) {
  zolv_crypto::SecretArray<32> secret;
  zolv_crypto::SecretArray<32> seed;
  if (store && session.size() == LocalIdentity::kStoredSize) {
    std::copy_n(session.data(), 32, secret.data());
    std::copy_n(session.data() + 32, 32, seed.data());
  } else {
    zolv_crypto::random_bytes(secret.span());
    zolv_crypto::random_bytes(seed.span());
  }
  const auto signing = zolv_crypto::primitives::ed25519::SigningKey::from_seed(seed.span());
  zolv_crypto::SecretBytes keypair(64);
  std::copy(seed.data(), seed.data() + 32, keypair.data());
  std::copy(signing.verifying_key().begin(), signing.verifying_key().end(), keypair.data() + 32);
  auto identity = CryptoIdentity::from_key_bytes(secret.span(), std::span<const uint8_t, 64>(keypair.data(), 64));
  if (!identity) return std::unexpected(identity.error());
  if (!store) {
    IdentityInfo info = IdentityInfo::from_public_key(identity->public_key());
    return MadeIdentity{std::move(*identity), std::move(info), false};
  }

  if (auto w = keystore::store_key(kIdentityKeyEntry, secret.span()); !w) {
    return std::unexpected("Failed to store identity key: " + w.error());
  }
  if (auto w = keystore::store_key(kSigningKeyEntry, keypair.span()); !w) {
    // Half a pair would read as an unreadable identity at every later call.
    (void)keystore::remove_entry(kIdentityKeyEntry);
    return std::unexpected("Failed to store signing key: " + w.error());
  }
  IdentityInfo info = IdentityInfo::from_public_key(identity->public_key());
  return MadeIdentity{std::move(*identity), std::move(info), false};
}

std::expected<MadeIdentity, std::string> stored_or_new_identity(const zolv_crypto::SecretBytes& session) {
  if (keystore::entry_missing(kIdentityKeyEntry) && keystore::entry_missing(kSigningKeyEntry)) {
    return new_identity(true, session);
  }
  return stored_identity();
}

}  // namespace

asio::awaitable<std::expected<IdentityInfo, std::string>> ZolvState::generate_identity() {
  auto serial = co_await identity_mutex_.lock();

  bool ready = false;
  ready = co_await identity_ready.read();
  if (ready) {
    auto held = co_await identity_info.lock();
    if (held->has_value()) co_return **held;
  }

  // In the decoy the key store is neither read nor written: the real identity must not show up,
  // and must be there again at the next launch. A fresh one lives in memory only.
  bool decoy = false;
  decoy = co_await decoy_active.read();
  zolv_crypto::SecretBytes session;
  session = co_await sessions.read([&](const auto& v) { return v.local_identity().to_stored_bytes(); });
  // Key store and keychain calls block: off the I/O threads.
  auto made = co_await run_blocking(
      [decoy, &session] { return decoy ? new_identity(false, session) : stored_or_new_identity(session); });
  if (!made) co_return std::unexpected(made.error());
  const IdentityInfo info = made->info;

  {
    auto ci = co_await crypto_identity.lock();
    *ci = std::move(made->identity);  // the replaced secrets wipe themselves
  }
  co_await identity_info.assign(info);
  co_await identity_ready.assign(true);
  {
    auto db = co_await persistence.lock();
    if (db->has_value()) {
      // "identity_created" last: it is what makes the next start restore the identity, so it
      // must never stand without the entries it vouches for. Failures are not answered.
      (void)(*db)->save_kv("identity_public", info.public_key_bytes);
      (void)(*db)->save_kv("identity_hash", info.hash_bytes);
      (void)(*db)->save_kv("identity_fingerprint", std::string_view(info.fingerprint));
      (void)(*db)->save_kv("identity_created", std::string_view("1"));
    }
  }
  if (made->from_key_store) {
    log()->info("[ZOLV] Identity taken from the key store. X25519 public: {}", info.public_key_hex);
  } else {
    log()->info("[ZOLV] Identity generated and persisted. X25519 public: {}", info.public_key_hex);
  }
  co_return info;
}

}  // namespace zolv_desktop_lib

#include "zolv_desktop_lib/state.hpp"

#include <tuple>

#include <zolv_crypto/hex.hpp>
#include <zolv_crypto/primitives.hpp>
#include <zolv_crypto/random.hpp>
#include <zolv_crypto/utf8.hpp>

#include "zolv_desktop_lib/blocking.hpp"
#include "zolv_desktop_lib/keystore.hpp"
#include "zolv_desktop_lib/logging.hpp"

namespace zolv_desktop_lib {
namespace {

std::shared_ptr<spdlog::logger> log() { return logging::logger(logging::kDesktopState); }

std::string bytes_text(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

std::string first_chars(const std::string& s, std::size_t n) { return s.substr(0, std::min(n, s.size())); }

// A key-value read where a failure counts as absent.
std::optional<std::vector<uint8_t>> kv(Persistence& db, std::string_view key) {
  auto r = db.load_kv(key);
  if (!r) return std::nullopt;
  return std::move(*r);
}

struct RestoredIdentity {
  CryptoIdentity identity;
  IdentityInfo info;
  std::string computed_public_hex;
  bool rewrite_summary = false;
};

// Step "identity" of init_persistence. nullopt: nothing to restore (the call goes on); error:
// the signing key is not a valid key pair.
std::expected<std::optional<RestoredIdentity>, std::string> restore_identity(Persistence& db) {
  if (!kv(db, "identity_created")) return std::optional<RestoredIdentity>();
  auto identity_key = keystore::retrieve_key(kIdentityKeyEntry);
  auto signing_key = keystore::retrieve_key(kSigningKeyEntry);
  if (!identity_key || !signing_key) {
    log()->warn("[ZOLV] Identity marked as created but keys not found in Keychain");
    return std::optional<RestoredIdentity>();
  }
  if (identity_key->size() != 32 || signing_key->size() != 64) return std::optional<RestoredIdentity>();

  auto identity = CryptoIdentity::from_key_bytes(std::span<const uint8_t, 32>(identity_key->data(), 32),
                                                 std::span<const uint8_t, 64>(signing_key->data(), 64));
  if (!identity) return std::unexpected("restore signing key: " + identity.error());

  const auto& computed = identity->public_key();
  RestoredIdentity out{std::move(*identity), IdentityInfo{}, zolv_crypto::hex_encode(computed)};
  IdentityInfo& info = out.info;
  // A summary of another key is one from before the identity was merged with the session
  // identity: the keys decide, and the summary is written again.
  if (auto stored = kv(db, "identity_public");
      stored && !std::equal(stored->begin(), stored->end(), computed.begin(), computed.end())) {
    out.info = IdentityInfo::from_public_key(computed);
    out.rewrite_summary = true;
    return std::optional<RestoredIdentity>(std::move(out));
  }
  if (auto stored = kv(db, "identity_public")) {
    info.public_key_bytes = std::move(*stored);
  } else {
    info.public_key_bytes.assign(computed.begin(), computed.end());
  }
  // A hash or fingerprint that was never stored is recomputed from the public key: an identity
  // with an empty hash or fingerprint cannot be compared by the user.
  std::array<uint8_t, 32> digest = zolv_crypto::primitives::sha256(info.public_key_bytes);
  if (auto stored = kv(db, "identity_hash")) {
    info.hash_bytes = std::move(*stored);
  } else {
    info.hash_bytes.assign(digest.begin(), digest.end());
  }
  if (auto stored = kv(db, "identity_fingerprint")) {
    info.fingerprint = sanitize_utf8(bytes_text(*stored));
  } else {
    if (info.hash_bytes.size() == 32) std::copy(info.hash_bytes.begin(), info.hash_bytes.end(), digest.begin());
    info.fingerprint = identity_fingerprint(digest);
  }
  info.public_key_hex = zolv_crypto::hex_encode(info.public_key_bytes);
  info.public_key_hash_hex = zolv_crypto::hex_encode(info.hash_bytes);
  return std::optional<RestoredIdentity>(std::move(out));
}

}  // namespace

namespace {

// The user's identity as the key store holds it (secret, then seed and verifying key), when both
// entries read.
std::optional<std::pair<zolv_crypto::SecretBytes, zolv_crypto::SecretBytes>> user_identity_entries() {
  auto identity_key = keystore::retrieve_key(kIdentityKeyEntry);
  auto signing_key = keystore::retrieve_key(kSigningKeyEntry);
  if (!identity_key || !signing_key || identity_key->size() != 32 || signing_key->size() != 64) return std::nullopt;
  return std::pair{std::move(*identity_key), std::move(*signing_key)};
}

// The user's identity entries as the session identity's identity secret and signing key.
std::pair<zolv_crypto::SecretBytes, zolv_crypto::SecretBytes> entries_of(const LocalIdentity& id) {
  const zolv_crypto::SecretBytes stored = id.to_stored_bytes();
  zolv_crypto::SecretBytes secret(32), keypair(64);
  std::copy_n(stored.data(), 32, secret.data());
  std::copy_n(stored.data() + 32, 32, keypair.data());
  std::copy(id.verifying_key().begin(), id.verifying_key().end(), keypair.data() + 32);
  return {std::move(secret), std::move(keypair)};
}

bool same_bytes(const zolv_crypto::SecretBytes& a, const zolv_crypto::SecretBytes& b) {
  return a.size() == b.size() && std::equal(a.data(), a.data() + a.size(), b.data());
}

// Data of the earlier layout kept two identities: the one shown and handed out, and the session
// identity peers know. The shown one becomes the session identity, once; the replaced entries are
// kept under other names, never overwritten.
void align_user_identity(const LocalIdentity& session) {
  auto held = user_identity_entries();
  if (!held) return;  // none yet (generate_identity takes the session identity) or unreadable
  auto wanted = entries_of(session);
  if (same_bytes(held->first, wanted.first) && same_bytes(held->second, wanted.second)) return;
  for (auto [from, to, bytes] : {std::tuple{kIdentityKeyEntry, kPreviousIdentityKeyEntry, &held->first},
                                 std::tuple{kSigningKeyEntry, kPreviousSigningKeyEntry, &held->second}}) {
    if (!keystore::entry_missing(to)) continue;
    if (auto w = keystore::store_key(to, bytes->span()); !w) {
      log()->warn("[ZOLV] Identity not merged: the earlier one cannot be kept: {}", w.error());
      return;
    }
  }
  if (auto w = keystore::store_key(kIdentityKeyEntry, wanted.first.span()); !w) {
    log()->warn("[ZOLV] Identity not merged: {}", w.error());
    return;
  }
  if (auto w = keystore::store_key(kSigningKeyEntry, wanted.second.span()); !w) {
    log()->warn("[ZOLV] Identity not merged: {}", w.error());
    return;
  }
  log()->info("[ZOLV] Identity merged with the session identity peers know. X25519 public: {}",
              zolv_crypto::hex_encode(session.identity_public()));
}

}  // namespace

LocalIdentity load_or_create_session_identity() {
  auto stored = keystore::retrieve_key(kSessionIdentityEntry);
  if (stored) {
    if (auto id = LocalIdentity::from_stored_bytes(stored->span())) {
      align_user_identity(*id);
      return std::move(*id);
    }
  }
  if (stored || !keystore::entry_missing(kSessionIdentityEntry)) {
    // Replacing it would cut every peer off from its conversation: this run makes do with a
    // session identity of its own and the entry stays for a later run that can read it.
    log()->warn("[ZOLV] Stored session identity cannot be used; using a temporary one");
    return LocalIdentity::generate();
  }
  // Made under the creation lock (after the master key, which takes it itself): a second process
  // starting now finds this one's identity instead of writing its own over it.
  std::optional<keystore::CreationLock> guard;
  if (keystore::get_master_key()) {
    if (auto g = keystore::CreationLock::take()) guard.emplace(std::move(*g));
  }
  if (guard) {
    if (auto again = keystore::retrieve_key(kSessionIdentityEntry)) {
      if (auto id = LocalIdentity::from_stored_bytes(again->span())) return std::move(*id);
    }
    if (!keystore::entry_missing(kSessionIdentityEntry)) {
      log()->warn("[ZOLV] Stored session identity cannot be used; using a temporary one");
      return LocalIdentity::generate();
    }
  }
  // A user identity made before sessions were kept is the one to present; else a new one, which
  // generate_identity later shows.
  LocalIdentity fresh = LocalIdentity::generate();
  if (auto held = user_identity_entries()) {
    zolv_crypto::SecretBytes bytes = fresh.to_stored_bytes();
    std::copy_n(held->first.data(), 32, bytes.data());
    std::copy_n(held->second.data(), 32, bytes.data() + 32);
    if (auto id = LocalIdentity::from_stored_bytes(bytes.span())) fresh = std::move(*id);
  }
  if (auto w = keystore::store_key(kSessionIdentityEntry, fresh.to_stored_bytes().span()); !w) {
    log()->warn("[ZOLV] Failed to store the session identity: {}", w.error());
  } else {
    log()->info("[ZOLV] Generated new session identity");
  }
  return fresh;
}

ZolvState::ZolvState(SessionManager s, PinAuth pin)
    : sessions(lock_rank::sessions, "sessions", std::move(s)), pin_auth(lock_rank::pin_auth, "pin_auth", std::move(pin)) {}

std::shared_ptr<ZolvState> ZolvState::create() {
  return create(load_or_create_session_identity());
}

std::shared_ptr<ZolvState> ZolvState::create(LocalIdentity session_identity) {
  SessionManager sessions(std::move(session_identity));
  PinAuth pin = PinAuth::create();
  return std::shared_ptr<ZolvState>(new ZolvState(std::move(sessions), std::move(pin)));
}

asio::awaitable<std::expected<IdentityInfo, std::string>> ZolvState::get_identity() const {
  auto info = co_await identity_info.lock();
  if (!info->has_value()) co_return std::unexpected(std::string("No identity generated yet"));
  co_return **info;
}

asio::awaitable<void> ZolvState::persist_contact(Contact contact, std::optional<std::string> peer_id) const {
  auto db = co_await persistence.lock();
  if (!db->has_value()) co_return;
  if (auto r = (*db)->save_contact(contact, peer_id); !r) log()->error("[ZOLV] Failed to persist contact: {}", r.error());
}

asio::awaitable<void> ZolvState::persist_message(Message message) const {
  auto db = co_await persistence.lock();
  if (!db->has_value()) co_return;
  if (auto r = (*db)->save_message(message); !r) log()->error("[ZOLV] Failed to persist message: {}", r.error());
}

Message ZolvState::generate_decoy_message(const std::string& conversation_id, const std::string& text,
                                          uint64_t timestamp, bool is_mine, const std::string& status) {
  std::array<uint8_t, 16> id{};
  zolv_crypto::random_bytes(id);
  Message m;
  m.id = zolv_crypto::hex_encode(id);
  m.conversation_id = conversation_id;
  m.text = text;
  m.timestamp = timestamp;
  m.is_mine = is_mine;
  m.status = status;
  return m;
}

asio::awaitable<std::expected<void, std::string>> ZolvState::init_persistence() {
  // One call at a time: a second call waits and then finds the database open, so it is opened
  // once even when the front-end calls twice at once.
  auto serial = co_await init_mutex_.lock();

  // 1. Check. In the decoy nothing is opened: a reloaded page must not bring the real data back.
  {
    auto decoy = co_await decoy_active.lock();
    if (*decoy) {
      decoy.unlock();
      log()->info("[ZOLV] Persistence already initialized — skipping");
      co_return std::expected<void, std::string>();
    }
  }
  {
    auto db = co_await persistence.lock();
    if (db->has_value()) {
      db.unlock();
      log()->info("[ZOLV] Persistence already initialized — skipping");
      co_return std::expected<void, std::string>();
    }
  }

  // 2. Open (the key derivation takes a while: off the I/O threads).
  auto opened = co_await run_blocking([] { return Persistence::open(); });
  if (!opened) co_return std::unexpected(opened.error());
  Persistence db = std::move(*opened);

  // 3. Contacts.
  if (auto loaded = db.load_contacts(); loaded && !loaded->empty()) {
    auto c = co_await contacts.lock();
    *c = std::move(*loaded);
    log()->info("[ZOLV] Loaded {} contacts from database", c->size());
  }

  // 4. Messages.
  if (auto ids = db.load_conversation_ids(); ids && !ids->empty()) {
    auto m = co_await messages.lock();
    for (const auto& id : *ids) {
      auto list = db.load_messages(id);
      if (list && !list->empty()) (*m)[id] = std::move(*list);
    }
    log()->info("[ZOLV] Loaded messages for {} conversations", ids->size());
  }

  // 5. Peer map.
  if (auto map = db.load_peer_conversations(); map && !map->empty()) {
    co_await peer_conversations.assign(std::move(*map));
    log()->info("[ZOLV] Loaded peer conversation mappings");
  }

  // 6. Identity.
  auto restored = restore_identity(db);
  if (!restored) co_return std::unexpected(restored.error());  // db is closed as it goes out of scope
  if (restored->has_value()) {
    RestoredIdentity& r = **restored;
    if (r.rewrite_summary) {
      (void)db.save_kv("identity_public", r.info.public_key_bytes);
      (void)db.save_kv("identity_hash", r.info.hash_bytes);
      (void)db.save_kv("identity_fingerprint", std::string_view(r.info.fingerprint));
    }
    co_await crypto_identity.assign(std::move(r.identity));
    co_await identity_info.assign(std::move(r.info));
    co_await identity_ready.assign(true);
    log()->info("[ZOLV] Identity restored from Keychain. X25519: {}", r.computed_public_hex);
  }

  // 7. Sessions.
  std::map<std::string, std::string> peer_map;
  peer_map = co_await peer_conversations.read();
  auto with_peers = db.load_contacts_with_peers();
  auto states = db.load_all_ratchet_states();
  if (!with_peers) with_peers = decltype(with_peers)::value_type{};
  if (!states) states = decltype(states)::value_type{};
  if (!states->empty()) {
    auto s = co_await sessions.lock();
    struct Pair {
      const zolv_crypto::SecretBytes* send = nullptr;
      const zolv_crypto::SecretBytes* recv = nullptr;
    };
    std::map<std::string, Pair> by_conversation;
    for (const auto& row : *states) {
      if (row.direction == "send") by_conversation[row.conversation_id].send = &row.state_bytes;
      if (row.direction == "recv") by_conversation[row.conversation_id].recv = &row.state_bytes;
    }
    uint32_t restored_count = 0;
    for (const auto& [peer_id, conversation_id] : peer_map) {
      const auto pair = by_conversation.find(conversation_id);
      if (pair == by_conversation.end() || pair->second.send == nullptr || pair->second.recv == nullptr) continue;
      // The contact stored with this peer; only when there is none, a contact of the same
      // conversation stored without a peer (a contact added by key alone). Another peer's
      // contact is never taken, whatever its key.
      const Contact* contact = nullptr;
      for (const auto& [c, stored_peer] : *with_peers) {
        if (stored_peer && *stored_peer == peer_id) {
          contact = &c;
          break;
        }
      }
      if (contact == nullptr) {
        for (const auto& [c, stored_peer] : *with_peers) {
          if (!stored_peer && c.conversation_id == conversation_id) {
            contact = &c;
            break;
          }
        }
      }
      if (contact == nullptr) continue;
      const auto decoded = zolv_crypto::hex_decode(contact->public_key_hex);
      if (!decoded || decoded->size() != 32) continue;
      std::array<uint8_t, 32> key{};
      std::copy(decoded->begin(), decoded->end(), key.begin());
      auto r = s->restore_session(peer_id, key, pair->second.send->span(), pair->second.recv->span());
      if (r) {
        ++restored_count;
      } else {
        log()->warn("[ZOLV] Failed to restore session for {}: {}", first_chars(peer_id, 16), r.error());
      }
    }
    if (restored_count > 0) log()->info("[ZOLV] Restored {} crypto sessions from database", restored_count);
  }

  // 8. Display name.
  if (auto stored = kv(db, "display_name")) {
    std::string name = bytes_text(*stored);
    if (zolv_crypto::utf8::is_valid(name)) {
      auto d = co_await display_name.lock();
      *d = std::move(name);
    }
  }

  // 9. Store.
  co_await persistence.assign(std::move(db));
  log()->info("[ZOLV] Persistence initialized");
  co_return std::expected<void, std::string>();
}

}  // namespace zolv_desktop_lib

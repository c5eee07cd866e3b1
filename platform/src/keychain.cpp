/*
 * Keeps secret bytes under a service and account pair, either in the desktop's Secret Service
 * through libsecret or in a map in memory, and chooses which store callers get. The libsecret path
 * opens the service, searches without prompting, and only then unlocks and loads, so a missing
 * item is told apart from a locked one. Adding keeps an entry that already exists and returns its
 * bytes, so callers must go on with the returned value, not the one they passed. The in-memory
 * store answers under one mutex and can be switched to fail. An atomic pointer holds the override
 * consulted before the system store.
 */
#include "zolv_platform/keychain.hpp"

#include <atomic>
#include <utility>

#include <libsecret/secret.h>

namespace zolv_platform {
namespace {

const SecretSchema* password_schema() {
  // Static because libsecret is handed a pointer to it. The entry with a null name ends the
  // attribute list. With SECRET_SCHEMA_NONE the schema name takes part in matching too, so
  // renaming it would hide items already stored.
  static const SecretSchema schema = {
      "org.zolv.desktop.GenericPassword",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

// Takes ownership of `error`, which may be null: its message is copied into the result before the
// GError is freed, so callers must not touch it afterwards.
KeychainError take_error(GError* error, const char* fallback) {
  KeychainError out{KeychainError::Kind::Failed, error && error->message ? error->message : fallback};
  // The service answers a locked object with IsLocked; a prompt that cannot be shown or is
  // dismissed leaves it locked as well.
  if (error && g_error_matches(error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED)) out.kind = KeychainError::Kind::Locked;
  if (error) g_error_free(error);
  return out;
}

KeychainError locked(std::string text) { return KeychainError{KeychainError::Kind::Locked, std::move(text)}; }

struct ItemList {
  GList* items = nullptr;
  ItemList() = default;
  ItemList(ItemList&& o) noexcept : items(std::exchange(o.items, nullptr)) {}
  // Swapping leaves the old list in `o`, whose destructor frees it; nothing leaks when a second
  // search replaces the first.
  ItemList& operator=(ItemList&& o) noexcept {
    std::swap(items, o.items);
    return *this;
  }
  ItemList(const ItemList&) = delete;
  ItemList& operator=(const ItemList&) = delete;
  ~ItemList() { g_list_free_full(items, g_object_unref); }
};

// One reference to a GObject, given up when it goes.
template <typename T>
struct Ref {
  T* p = nullptr;
  explicit Ref(T* object) : p(object) {}
  Ref(Ref&& o) noexcept : p(std::exchange(o.p, nullptr)) {}
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() {
    if (p) g_object_unref(p);
  }
};

std::expected<Ref<SecretService>, KeychainError> open_service() {
  GError* error = nullptr;
  Ref<SecretService> svc{secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error)};
  if (!svc.p) return std::unexpected(take_error(error, "Secret Service unavailable"));
  return svc;
}

// The matching items, locked ones included. Never prompts: only this answer may say "no item".
std::expected<ItemList, KeychainError> search(SecretService* svc, const std::string& service,
                                             const std::string& account) {
  GError* error = nullptr;
  GHashTable* attrs = secret_attributes_build(password_schema(), "service", service.c_str(), "account",
                                              account.c_str(), nullptr);
  ItemList found;
  // The list and a reference to each item belong to the caller, so ItemList takes them at once. A
  // null list without an error means that nothing matched, which is why the test below looks at
  // `error` and not at the list.
  found.items = secret_service_search_sync(svc, password_schema(), attrs, SECRET_SEARCH_ALL, nullptr, &error);
  g_hash_table_unref(attrs);
  if (error) return std::unexpected(take_error(error, "search failed"));
  return found;
}

// Asks the service to unlock `object` (its prompt, waited for). An error when it stays locked.
std::expected<void, KeychainError> unlock(SecretService* svc, gpointer object, bool (*is_locked)(gpointer)) {
  GError* error = nullptr;
  // A one-element list that only borrows `object`; g_list_free drops the link and leaves the
  // object's reference count alone.
  GList* to_unlock = g_list_append(nullptr, object);
  const gint n = secret_service_unlock_sync(svc, to_unlock, nullptr, nullptr, &error);
  g_list_free(to_unlock);
  if (error) {
    KeychainError e = take_error(error, "unlock failed");
    // Whatever code the failure carried, the object is still locked, so the kind is forced to
    // Locked over the one take_error chose.
    e.kind = KeychainError::Kind::Locked;
    return std::unexpected(std::move(e));
  }
  // A dismissed prompt can come back without a GError, so success needs both a count of at least
  // one and the object itself reporting that it is open.
  if (n < 1 || is_locked(object)) {
    return std::unexpected(locked("the unlock prompt was dismissed or could not be shown"));
  }
  return {};
}

bool item_locked(gpointer item) { return secret_item_get_locked(SECRET_ITEM(item)); }
bool collection_locked(gpointer c) { return secret_collection_get_locked(SECRET_COLLECTION(c)); }

// The first item's secret, unlocking it first when it is locked.
std::expected<zolv_crypto::SecretBytes, KeychainError> load_first(SecretService* svc, const ItemList& found) {
  // `found` must not be empty, as the list head is read unchecked; every caller tests `items`
  // first.
  SecretItem* item = SECRET_ITEM(found.items->data);
  if (secret_item_get_locked(item)) {
    if (auto u = unlock(svc, item, item_locked); !u) return std::unexpected(u.error());
  }
  GError* error = nullptr;
  if (!secret_item_load_secret_sync(item, nullptr, &error)) {
    return std::unexpected(take_error(error, "could not load the item's secret"));
  }
  SecretValue* value = secret_item_get_secret(item);
  if (!value) return std::unexpected(KeychainError{KeychainError::Kind::Failed, "the item has no secret"});
  gsize len = 0;
  const gchar* data = secret_value_get(value, &len);
  zolv_crypto::SecretBytes out(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data), len));
  // `data` points into `value`, so the reference is given up only after `out` has been built from
  // it.
  secret_value_unref(value);
  return out;
}

}  // namespace

std::expected<std::optional<zolv_crypto::SecretBytes>, KeychainError> SecretServiceKeychain::read(
    const std::string& service, const std::string& account) {
  auto svc = open_service();
  if (!svc) return std::unexpected(svc.error());
  auto found = search(svc->p, service, account);
  if (!found) return std::unexpected(found.error());
  // An empty optional is a successful answer meaning "no such item"; a locked item or a failing
  // service comes back as an error instead.
  if (!found->items) return std::optional<zolv_crypto::SecretBytes>{};
  auto bytes = load_first(svc->p, *found);
  if (!bytes) return std::unexpected(bytes.error());
  return std::optional<zolv_crypto::SecretBytes>(std::move(*bytes));
}

std::expected<zolv_crypto::SecretBytes, KeychainError> SecretServiceKeychain::add(const std::string& service,
                                                                                 const std::string& account,
                                                                                 std::span<const uint8_t> value) {
  auto svc = open_service();
  if (!svc) return std::unexpected(svc.error());
  auto found = search(svc->p, service, account);
  if (!found) return std::unexpected(found.error());
  // An existing secret wins and `value` is ignored. If it is locked and stays so, the error is
  // returned and no second item is created beside it.
  if (found->items) return load_first(svc->p, *found);

  GError* error = nullptr;
  Ref<SecretCollection> collection{secret_collection_for_alias_sync(svc->p, SECRET_COLLECTION_DEFAULT,
                                                                    SECRET_COLLECTION_NONE, nullptr, &error)};
  if (error) return std::unexpected(take_error(error, "no default collection"));
  // libsecret returns null without an error when no collection has the default alias, so this case
  // needs a test of its own.
  if (!collection.p) return std::unexpected(KeychainError{KeychainError::Kind::Failed, "no default collection"});
  if (secret_collection_get_locked(collection.p)) {
    if (auto u = unlock(svc->p, collection.p, collection_locked); !u) return std::unexpected(u.error());
    // A service may hide a locked collection's items from searches: look again now it is open.
    found = search(svc->p, service, account);
    if (!found) return std::unexpected(found.error());
    if (found->items) return load_first(svc->p, *found);
  }

  GHashTable* attrs = secret_attributes_build(password_schema(), "service", service.c_str(), "account",
                                              account.c_str(), nullptr);
  // The explicit length keeps zero bytes inside the secret; a length of -1 would make libsecret
  // stop at the first one.
  SecretValue* secret = secret_value_new(reinterpret_cast<const gchar*>(value.data()),
                                         static_cast<gssize>(value.size()), "application/octet-stream");
  const std::string label = service + " " + account;
  // `error` is still null here, as GLib requires, because the earlier failure returned. Without
  // the REPLACE flag, creation does not overwrite a matching item.
  Ref<SecretItem> item{secret_item_create_sync(collection.p, password_schema(), attrs, label.c_str(), secret,
                                               SECRET_ITEM_CREATE_NONE, nullptr, &error)};
  secret_value_unref(secret);
  g_hash_table_unref(attrs);
  if (!item.p) return std::unexpected(take_error(error, "store failed"));
  return zolv_crypto::SecretBytes(value);
}

void SecretServiceKeychain::remove(const std::string& service, const std::string& account) {
  GError* error = nullptr;
  secret_password_clear_sync(password_schema(), nullptr, &error, "service", service.c_str(), "account",
                             account.c_str(), nullptr);
  // The method returns nothing, so a failure is dropped here and the caller cannot tell it from
  // success.
  if (error) g_error_free(error);
}

std::expected<std::optional<zolv_crypto::SecretBytes>, KeychainError> InMemoryKeychain::read(
    const std::string& service, const std::string& account) {
  std::lock_guard lock(mutex_);
  // The order of the tests matters: a read failure hides everything, while the lock is reported
  // only for an entry that exists. A locked store therefore still answers "no item" for an unknown
  // pair.
  if (read_failure_) return std::unexpected(KeychainError{KeychainError::Kind::Failed, *read_failure_});
  auto it = items_.find({service, account});
  if (it == items_.end()) return std::optional<zolv_crypto::SecretBytes>{};
  if (locked_) return std::unexpected(KeychainError{KeychainError::Kind::Locked, *locked_});
  return std::optional<zolv_crypto::SecretBytes>(it->second);
}

std::expected<zolv_crypto::SecretBytes, KeychainError> InMemoryKeychain::add(const std::string& service,
                                                                            const std::string& account,
                                                                            std::span<const uint8_t> value) {
  std::lock_guard lock(mutex_);
  if (write_failure_) return std::unexpected(KeychainError{KeychainError::Kind::Failed, *write_failure_});
  // Unlike in read, the lock is tested before the lookup, so adding fails even for a pair that is
  // already stored.
  if (locked_) return std::unexpected(KeychainError{KeychainError::Kind::Locked, *locked_});
  // try_emplace leaves an existing entry alone. Adding "a" and then "b" under one pair returns "a"
  // both times and counts one write.
  auto [it, added] = items_.try_emplace({service, account}, value);
  if (added) ++writes_;
  return it->second;
}

// Overwrites without regard to the lock or the write failure, and counts each call, so an entry
// can be changed while the store is set to refuse.
void InMemoryKeychain::write(const std::string& service, const std::string& account, std::span<const uint8_t> value) {
  std::lock_guard lock(mutex_);
  items_.insert_or_assign({service, account}, zolv_crypto::SecretBytes(value));
  ++writes_;
}

void InMemoryKeychain::remove(const std::string& service, const std::string& account) {
  std::lock_guard lock(mutex_);
  items_.erase({service, account});
}

// The text becomes the message of the Locked errors; nullopt opens the store again. The two
// setters below work the same way for Failed errors.
void InMemoryKeychain::set_locked(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  locked_ = std::move(text);
}

void InMemoryKeychain::fail_reads(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  read_failure_ = std::move(text);
}

void InMemoryKeychain::fail_writes(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  write_failure_ = std::move(text);
}

int InMemoryKeychain::write_count() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

bool InMemoryKeychain::contains(const std::string& service, const std::string& account) const {
  std::lock_guard lock(mutex_);
  return items_.contains({service, account});
}

namespace {
std::atomic<Keychain*> g_override{nullptr};
}

Keychain& current_keychain() {
  // The override is borrowed, so it must outlive every use of the returned reference. The system
  // keychain is built on the first call that finds no override.
  if (Keychain* k = g_override.load()) return *k;
  static SecretServiceKeychain system;
  return system;
}

// Each scope remembers the pointer it displaced, so scopes must end in reverse order. With A then
// B open, ending B restores A and ending A restores what came before.
ScopedKeychain::ScopedKeychain(Keychain& keychain) : previous_(g_override.exchange(&keychain)) {}
ScopedKeychain::~ScopedKeychain() { g_override.store(previous_); }

}  // namespace zolv_platform

#include "zolv_platform/keychain.hpp"

#include <atomic>

#include <libsecret/secret.h>

namespace zolv_platform {
namespace {

const SecretSchema* password_schema() {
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

std::string take_error(GError* error, const char* fallback) {
  std::string text = error && error->message ? error->message : fallback;
  if (error) g_error_free(error);
  return text;
}

struct ItemList {
  GList* items = nullptr;
  ~ItemList() { g_list_free_full(items, g_object_unref); }
};

}  // namespace

std::expected<std::optional<zolv_crypto::SecretBytes>, std::string> SecretServiceKeychain::read(
    const std::string& service, const std::string& account) {
  GError* error = nullptr;
  SecretService* svc = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  if (!svc) return std::unexpected(take_error(error, "Secret Service unavailable"));

  // Search without unlocking first: only an answer from the service itself may say "no item".
  GHashTable* attrs = secret_attributes_build(password_schema(), "service", service.c_str(), "account",
                                              account.c_str(), nullptr);
  ItemList found;
  found.items = secret_service_search_sync(svc, password_schema(), attrs, SECRET_SEARCH_ALL, nullptr, &error);
  g_hash_table_unref(attrs);
  if (error) {
    g_object_unref(svc);
    return std::unexpected(take_error(error, "search failed"));
  }
  if (!found.items) {
    g_object_unref(svc);
    return std::optional<zolv_crypto::SecretBytes>{};
  }
  SecretItem* item = SECRET_ITEM(found.items->data);
  if (secret_item_get_locked(item)) {
    GList* to_unlock = g_list_append(nullptr, item);
    gint n = secret_service_unlock_sync(svc, to_unlock, nullptr, nullptr, &error);
    g_list_free(to_unlock);
    if (error) {
      g_object_unref(svc);
      return std::unexpected(take_error(error, "unlock failed"));
    }
    if (n < 1 || secret_item_get_locked(item)) {
      g_object_unref(svc);
      return std::unexpected(std::string("the keychain is locked"));
    }
  }
  g_object_unref(svc);
  if (!secret_item_load_secret_sync(item, nullptr, &error)) {
    return std::unexpected(take_error(error, "could not load the item's secret"));
  }
  SecretValue* value = secret_item_get_secret(item);
  if (!value) return std::unexpected(std::string("the item has no secret"));
  gsize len = 0;
  const gchar* data = secret_value_get(value, &len);
  zolv_crypto::SecretBytes out(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data), len));
  secret_value_unref(value);
  return std::optional<zolv_crypto::SecretBytes>(std::move(out));
}

std::expected<void, std::string> SecretServiceKeychain::write(const std::string& service, const std::string& account,
                                                              std::span<const uint8_t> value) {
  GError* error = nullptr;
  SecretValue* secret = secret_value_new(reinterpret_cast<const gchar*>(value.data()),
                                         static_cast<gssize>(value.size()), "application/octet-stream");
  const std::string label = service + " " + account;
  // Storing with the same attributes replaces the existing item's value.
  gboolean ok = secret_password_store_binary_sync(password_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret,
                                                  nullptr, &error, "service", service.c_str(), "account",
                                                  account.c_str(), nullptr);
  secret_value_unref(secret);
  if (!ok) return std::unexpected(take_error(error, "store failed"));
  return {};
}

void SecretServiceKeychain::remove(const std::string& service, const std::string& account) {
  GError* error = nullptr;
  secret_password_clear_sync(password_schema(), nullptr, &error, "service", service.c_str(), "account",
                             account.c_str(), nullptr);
  if (error) g_error_free(error);
}

std::expected<std::optional<zolv_crypto::SecretBytes>, std::string> InMemoryKeychain::read(
    const std::string& service, const std::string& account) {
  std::lock_guard lock(mutex_);
  if (read_failure_) return std::unexpected(*read_failure_);
  auto it = items_.find({service, account});
  if (it == items_.end()) return std::optional<zolv_crypto::SecretBytes>{};
  return std::optional<zolv_crypto::SecretBytes>(it->second);
}

std::expected<void, std::string> InMemoryKeychain::write(const std::string& service, const std::string& account,
                                                         std::span<const uint8_t> value) {
  std::lock_guard lock(mutex_);
  if (write_failure_) return std::unexpected(*write_failure_);
  items_[{service, account}] = zolv_crypto::SecretBytes(value);
  ++writes_;
  return {};
}

void InMemoryKeychain::remove(const std::string& service, const std::string& account) {
  std::lock_guard lock(mutex_);
  items_.erase({service, account});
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
  if (Keychain* k = g_override.load()) return *k;
  static SecretServiceKeychain system;
  return system;
}

ScopedKeychain::ScopedKeychain(Keychain& keychain) : previous_(g_override.exchange(&keychain)) {}
ScopedKeychain::~ScopedKeychain() { g_override.store(previous_); }

}  // namespace zolv_platform

// Runs against a real keyring daemon (see run_with_keyring.sh).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include <libsecret/secret.h>

#include "zolv_platform/keychain.hpp"

namespace {

using zolv_platform::SecretServiceKeychain;

std::vector<uint8_t> bytes_of(const zolv_crypto::SecretBytes& s) { return {s.span().begin(), s.span().end()}; }

TEST(SecretServiceKeychain, MissingItemIsNoItemNotAnError) {
  SecretServiceKeychain kc;
  auto r = kc.read("org.zolv.desktop.test", "never-written");
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_FALSE(r->has_value());
}

TEST(SecretServiceKeychain, AddReadNeverReplaceRemove) {
  SecretServiceKeychain kc;
  const std::string service = "org.zolv.desktop.test", account = "zolv_master_key";
  // Binary data with zero bytes and bytes that are not UTF-8 must survive unchanged.
  std::vector<uint8_t> first(32);
  for (size_t i = 0; i < first.size(); ++i) first[i] = static_cast<uint8_t>(i * 37);
  auto added = kc.add(service, account, first);
  ASSERT_TRUE(added.has_value()) << added.error().text;
  EXPECT_EQ(bytes_of(*added), first);
  auto r = kc.read(service, account);
  ASSERT_TRUE(r.has_value()) << r.error().text;
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ(bytes_of(**r), first);

  // A second add finds the item and answers its bytes; the item keeps them.
  added = kc.add(service, account, std::vector<uint8_t>(32, 0xFF));
  ASSERT_TRUE(added.has_value()) << added.error().text;
  EXPECT_EQ(bytes_of(*added), first);
  r = kc.read(service, account);
  ASSERT_TRUE(r.has_value() && r->has_value());
  EXPECT_EQ(bytes_of(**r), first);

  // Another account of the same service is a different item.
  auto other = kc.read(service, "other-account");
  ASSERT_TRUE(other.has_value());
  EXPECT_FALSE(other->has_value());

  kc.remove(service, account);
  r = kc.read(service, account);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value());
}

// A locked keychain whose unlock prompt cannot be answered (no display here) must read as a
// failure, never as "no such item": the caller would otherwise make a new master key.
TEST(SecretServiceKeychain, LockedItemIsAnErrorNotAMissingItem) {
  SecretServiceKeychain kc;
  const std::string service = "org.zolv.desktop.test", account = "locked-item";
  ASSERT_TRUE(kc.add(service, account, std::vector<uint8_t>(32, 7)).has_value());

  GError* error = nullptr;
  SecretService* svc = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
  ASSERT_NE(svc, nullptr);
  SecretCollection* def = secret_collection_for_alias_sync(svc, SECRET_COLLECTION_DEFAULT,
                                                           SECRET_COLLECTION_NONE, nullptr, &error);
  ASSERT_NE(def, nullptr);
  GList* objects = g_list_append(nullptr, def);
  secret_service_lock_sync(svc, objects, nullptr, nullptr, &error);
  g_list_free(objects);
  ASSERT_EQ(error, nullptr);
  ASSERT_TRUE(secret_collection_get_locked(def));

  // No display here, so the unlock prompt cannot be shown: the item stays locked.
  auto r = kc.read(service, account);
  ASSERT_FALSE(r.has_value()) << "a locked item was read without an unlock";
  EXPECT_EQ(r.error().kind, zolv_platform::KeychainError::Kind::Locked) << r.error().text;
  std::printf("locked read: %s\n", r.error().text.c_str());

  // Adding over it, or adding a new item to the locked collection, creates nothing.
  auto a = kc.add(service, account, std::vector<uint8_t>(32, 8));
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error().kind, zolv_platform::KeychainError::Kind::Locked) << a.error().text;
  a = kc.add(service, "new-while-locked", std::vector<uint8_t>(32, 9));
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error().kind, zolv_platform::KeychainError::Kind::Locked) << a.error().text;
  const auto count = [&](const char* acct) {
    GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attrs, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
    g_hash_table_insert(attrs, const_cast<char*>("account"), const_cast<char*>(acct));
    GError* e = nullptr;
    GList* items = secret_service_search_sync(svc, nullptr, attrs, SECRET_SEARCH_ALL, nullptr, &e);
    g_hash_table_unref(attrs);
    const auto n = g_list_length(items);
    g_list_free_full(items, g_object_unref);
    if (e) g_error_free(e);
    return n;
  };
  EXPECT_EQ(count(account.c_str()), 1u);
  EXPECT_EQ(count("new-while-locked"), 0u);
  g_object_unref(def);
  g_object_unref(svc);
}

}  // namespace

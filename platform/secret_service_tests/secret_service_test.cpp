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
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_FALSE(r->has_value());
}

TEST(SecretServiceKeychain, WriteReadReplaceRemove) {
  SecretServiceKeychain kc;
  const std::string service = "org.zolv.desktop.test", account = "zolv_master_key";
  // Binary data with zero bytes and bytes that are not UTF-8 must survive unchanged.
  std::vector<uint8_t> first(32);
  for (size_t i = 0; i < first.size(); ++i) first[i] = static_cast<uint8_t>(i * 37);
  ASSERT_TRUE(kc.write(service, account, first).has_value());
  auto r = kc.read(service, account);
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ(bytes_of(**r), first);

  std::vector<uint8_t> second(32, 0xFF);
  ASSERT_TRUE(kc.write(service, account, second).has_value());
  r = kc.read(service, account);
  ASSERT_TRUE(r.has_value() && r->has_value());
  EXPECT_EQ(bytes_of(**r), second);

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
  ASSERT_TRUE(kc.write(service, account, std::vector<uint8_t>(32, 7)).has_value());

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

  auto r = kc.read(service, account);
  EXPECT_FALSE(r.has_value() && !r->has_value()) << "a locked item was reported as missing";
  if (!r.has_value()) std::printf("locked read: %s\n", r.error().c_str());
  if (r.has_value()) {
    // Only acceptable when the daemon unlocked it without a prompt.
    ASSERT_TRUE(r->has_value());
  }
  g_object_unref(def);
  g_object_unref(svc);
}

}  // namespace

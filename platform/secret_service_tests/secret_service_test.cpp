// Runs against a real keyring daemon (see run_with_keyring.sh).
#include <gtest/gtest.h>

#include <string>
#include <vector>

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

}  // namespace

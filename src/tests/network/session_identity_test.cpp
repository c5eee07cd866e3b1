// The session identity lives in the key store: made once, the same after a restart, and an entry
// that cannot be used is never replaced. It is the identity generate_identity shows; data of the
// earlier layout, which kept a second identity for showing, is merged once.
#include <fstream>

#include <zolv_crypto/hex.hpp>
#include <zolv_crypto/random.hpp>

#include <zolv_platform/files.hpp>

#include "../state/state_fixture.hpp"
#include "zolv_desktop_lib/keystore.hpp"
#include "zolv_desktop_lib/state.hpp"

namespace zolv_desktop_lib {
namespace {

using test::DataFolderTest;

class SessionIdentityTest : public DataFolderTest {};

TEST_F(SessionIdentityTest, MadeOnceThenReadBack) {
  ASSERT_TRUE(keystore::entry_missing(kSessionIdentityEntry));
  const LocalIdentity first = load_or_create_session_identity();
  ASSERT_FALSE(keystore::entry_missing(kSessionIdentityEntry));
  const LocalIdentity again = load_or_create_session_identity();
  EXPECT_EQ(again.identity_public(), first.identity_public());
  EXPECT_EQ(again.prekey_public(), first.prekey_public());
  EXPECT_EQ(again.verifying_key(), first.verifying_key());
  // A state built at start-up carries it.
  auto state = ZolvState::create();
  auto s = test::run([](std::shared_ptr<ZolvState> st) -> asio::awaitable<std::array<uint8_t, 32>> {
    auto held = co_await st->sessions.lock();
    co_return held->local_identity().identity_public();
  }(state));
  EXPECT_EQ(s, first.identity_public());
}

TEST_F(SessionIdentityTest, AnUnusableEntryIsLeftAlone) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> spoil;
  };
  const std::vector<Case> cases = {
      {"does not decrypt",
       [](const std::filesystem::path& p) {
         std::ofstream(p, std::ios::binary | std::ios::trunc) << std::string(60, 'x');
       }},
      {"wrong length", [](const std::filesystem::path&) { ASSERT_TRUE(keystore::store_key(kSessionIdentityEntry, std::vector<uint8_t>(95, 1))); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)load_or_create_session_identity();
    const auto path = *keystore::keystore_file_path(kSessionIdentityEntry);
    c.spoil(path);
    const auto before = zolv_platform::read_file(path);
    ASSERT_TRUE(before);
    const LocalIdentity one = load_or_create_session_identity();
    const LocalIdentity two = load_or_create_session_identity();
    EXPECT_NE(one.identity_public(), two.identity_public());  // a temporary one each time
    EXPECT_EQ(zolv_platform::read_file(path), before);
    std::filesystem::remove(path);
  }
}

namespace {

std::vector<uint8_t> entry(std::string_view name) {
  auto stored = keystore::retrieve_key(name);
  if (!stored) return {};
  return std::vector<uint8_t>(stored->data(), stored->data() + stored->size());
}

IdentityInfo generated(const std::shared_ptr<ZolvState>& state) {
  auto info = test::run(state->generate_identity());
  EXPECT_TRUE(info) << info.error();
  return info ? *info : IdentityInfo{};
}

}  // namespace

TEST_F(SessionIdentityTest, TheShownIdentityIsTheSessionIdentity) {
  auto state = ZolvState::create();
  const IdentityInfo info = generated(state);
  const LocalIdentity session = load_or_create_session_identity();
  EXPECT_EQ(info.public_key_hex, zolv_crypto::hex_encode(session.identity_public()));
  // The signing key too: both are one key set.
  const auto keypair = entry(kSigningKeyEntry);
  ASSERT_EQ(keypair.size(), 64u);
  EXPECT_TRUE(std::equal(session.verifying_key().begin(), session.verifying_key().end(), keypair.begin() + 32));
}

TEST_F(SessionIdentityTest, AnIdentityOfTheEarlierLayoutBecomesTheSessionIdentityOnce) {
  const LocalIdentity session = load_or_create_session_identity();
  const auto [old_secret, old_keypair, old_stored] = test::store_separate_identity();
  EXPECT_TRUE(old_stored);

  // The next start merges them; the replaced entries are kept, and a later start changes nothing.
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start);
    auto state = ZolvState::create();
    EXPECT_EQ(generated(state).public_key_hex, zolv_crypto::hex_encode(session.identity_public()));
    EXPECT_EQ(entry(kPreviousIdentityKeyEntry), old_secret);
    EXPECT_EQ(entry(kPreviousSigningKeyEntry), old_keypair);
  }
}

TEST_F(SessionIdentityTest, AnIdentityMadeBeforeSessionsWereKeptIsTheOnePresented) {
  const auto [secret, keypair, stored] = test::store_separate_identity();
  EXPECT_TRUE(stored);
  ASSERT_TRUE(keystore::entry_missing(kSessionIdentityEntry));
  auto state = ZolvState::create();
  const IdentityInfo info = generated(state);
  const LocalIdentity session = load_or_create_session_identity();
  EXPECT_EQ(info.public_key_hex, zolv_crypto::hex_encode(session.identity_public()));
  EXPECT_EQ(entry(kIdentityKeyEntry), secret);  // nothing replaced
  EXPECT_TRUE(keystore::entry_missing(kPreviousIdentityKeyEntry));
}

}  // namespace
}  // namespace zolv_desktop_lib

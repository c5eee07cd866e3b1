#pragma once
// A private data folder and an in-memory keychain for one test, and a way to run a coroutine to
// its end on a small pool.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <zolv_crypto/primitives.hpp>
#include <zolv_crypto/random.hpp>
#include <zolv_platform/keychain.hpp>

#include "zolv_desktop_lib/async_mutex.hpp"
#include "zolv_desktop_lib/keystore.hpp"
#include "zolv_desktop_lib/logging.hpp"
#include "zolv_desktop_lib/state.hpp"

namespace zolv_desktop_lib::test {

class DataFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zolv-state-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ::setenv("XDG_DATA_HOME", dir_.c_str(), 1);
    keychain_scope_.emplace(keychain_);
    keystore::testing::reset_master_key_cache();
  }
  void TearDown() override {
    keystore::testing::reset_master_key_cache();
    keychain_scope_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::filesystem::path app_dir() const { return dir_ / "org.zolv.desktop"; }

  std::filesystem::path dir_;
  zolv_platform::InMemoryKeychain keychain_;
  std::optional<zolv_platform::ScopedKeychain> keychain_scope_;
};

// Runs `task` to its end on `threads` threads and gives its result.
template <typename T>
T run(asio::awaitable<T> task, unsigned threads = 2) {
  asio::io_context io;
  std::optional<T> result;
  std::exception_ptr error;
  spawn_task(io.get_executor(), std::move(task), [&](std::exception_ptr e, T value) {
    error = e;
    if (!e) result.emplace(std::move(value));
  });
  std::vector<std::thread> pool;
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

// Collects the lines one logger target writes while it lives.
class LogCapture {
 public:
  explicit LogCapture(std::string_view target) : logger_(logging::logger(target)) {
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_);
    sink_->set_pattern("%l %v");
    logger_->sinks().push_back(sink_);
  }
  ~LogCapture() {
    auto& sinks = logger_->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
  }
  std::string text() const { return stream_.str(); }
  int count(std::string_view line) const {
    const std::string all = text();
    int n = 0;
    for (std::size_t pos = all.find(line); pos != std::string::npos; pos = all.find(line, pos + 1)) ++n;
    return n;
  }

 private:
  std::shared_ptr<spdlog::logger> logger_;
  std::ostringstream stream_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

// A user identity of the earlier layout, stored in the key store: its own secret and signing key
// pair, not the session's. `stored`: both entries were written.
struct SeparateIdentity {
  std::vector<uint8_t> secret, keypair;
  bool stored = false;
};
inline SeparateIdentity store_separate_identity() {
  SeparateIdentity id{std::vector<uint8_t>(32), std::vector<uint8_t>(64)};
  zolv_crypto::random_bytes(id.secret);
  zolv_crypto::SecretArray<32> seed;
  zolv_crypto::random_bytes(seed.span());
  const auto signing = zolv_crypto::primitives::ed25519::SigningKey::from_seed(seed.span());
  std::copy(seed.data(), seed.data() + 32, id.keypair.begin());
  std::copy(signing.verifying_key().begin(), signing.verifying_key().end(), id.keypair.begin() + 32);
  const bool identity = keystore::store_key(kIdentityKeyEntry, id.secret).has_value();
  const bool signing_pair = keystore::store_key(kSigningKeyEntry, id.keypair).has_value();
  id.stored = identity && signing_pair;
  return id;
}

}  // namespace zolv_desktop_lib::test

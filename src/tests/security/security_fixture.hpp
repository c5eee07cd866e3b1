/*
 * Lets a test drive the library's commands on its own thread, with time moved by hand and a fixed
 * identity in the key store and database. A test that needs an identity seeds it first, then
 * passes its command table and shared state to each call, so what one call leaves in the state is
 * there for the next. Answers come back as JSON objects with one key, and two small builders make
 * the same shape for comparison. The bus stands apart: its daemon runs from construction until it
 * is stopped or the object goes.
 */
#pragma once
// Shared pieces of the security tests: a clock the test moves, PIN texts, commands called
// in-process, and a private message bus.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include <asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <zolv_crypto/primitives.hpp>

#include "zolv_desktop_lib/commands.hpp"
#include "zolv_desktop_lib/keystore.hpp"
#include "zolv_desktop_lib/persistence.hpp"
#include "zolv_desktop_lib/pin_auth.hpp"
#include "zolv_desktop_lib/state.hpp"

namespace zolv_desktop_lib::test {

class FakePinClock final : public PinClock {
 public:
  explicit FakePinClock(int64_t unix_ms) : unix_ms_(unix_ms) {}
  int64_t unix_millis() const override { return unix_ms_; }
  std::chrono::steady_clock::time_point monotonic() const override { return mono_; }
  template <typename Rep, typename Period>
  void advance(std::chrono::duration<Rep, Period> d) {
    // Each clock truncates to its own unit: 1500 µs adds 1 ms here, while the monotonic time keeps
    // the finer part.
    unix_ms_ += std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    mono_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
  }

 private:
  int64_t unix_ms_;
  std::chrono::steady_clock::time_point mono_{std::chrono::hours(1000)};
};

inline pin_auth::PinText pin(std::string_view text) {
  return pin_auth::PinText(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// Stores an identity as a generated one is stored (key-store entries, "identity_created" and
// "identity_public"), with the key store and database of this process.
inline void seed_identity() {
  std::array<uint8_t, 32> secret{};
  secret.fill(0x42);
  const auto public_key = zolv_crypto::primitives::x25519::public_key(zolv_crypto::SecretArray<32>(secret));
  std::array<uint8_t, 32> seed{};
  seed.fill(0x24);
  const auto signing = zolv_crypto::primitives::ed25519::SigningKey::from_seed(seed);
  // The stored signing key is 64 bytes: the seed at 0-31, then the verifying key at 32-63.
  std::vector<uint8_t> keypair(64);
  std::copy(seed.begin(), seed.end(), keypair.begin());
  std::copy(signing.verifying_key().begin(), signing.verifying_key().end(), keypair.begin() + 32);
  ASSERT_TRUE(keystore::store_key("zolv_identity_key", secret).has_value());
  ASSERT_TRUE(keystore::store_key("zolv_signing_key", keypair).has_value());
  auto db = Persistence::open();
  ASSERT_TRUE(db.has_value()) << db.error();
  ASSERT_TRUE(db->save_kv("identity_created", std::string_view("1")).has_value());
  const std::vector<uint8_t> pk(public_key.begin(), public_key.end());
  ASSERT_TRUE(db->save_kv("identity_public", pk).has_value());
}

// Runs one command to its answer: {"ok":…} or {"err":"…"}.
inline nlohmann::ordered_json call_command(const CommandTable& table, const std::shared_ptr<ZolvState>& state,
                                           const std::string& name,
                                           nlohmann::json args = nlohmann::json::object()) {
  asio::io_context io;
  // The handle borrows the executor of the local context, so nothing may use it after this
  // function returns.
  const AppHandle app(io.get_executor(), nullptr);
  nlohmann::ordered_json out;
  Invocation invocation{name, std::move(args), [&out](CommandResult r) {
                          out = nlohmann::ordered_json::object();
                          if (r) {
                            out["ok"] = std::move(*r);
                          } else {
                            out["err"] = r.error();
                          }
                        }};
  EXPECT_TRUE(table.dispatch(invocation, state, app)) << name;
  // Runs until the context has no work left, so the callback has filled `out` before it is
  // returned. A command that never answers yields null.
  io.run();
  return out;
}

inline nlohmann::ordered_json ok(const nlohmann::ordered_json& v) { return nlohmann::ordered_json{{"ok", v}}; }
inline nlohmann::ordered_json err(const std::string& text) { return nlohmann::ordered_json{{"err", text}}; }

// A private message bus (the session configuration: any client may own any name).
class PrivateBus {
 public:
  PrivateBus() {
    FILE* q = ::popen("dbus-daemon --session --fork --print-address=1 --print-pid=1", "r");
    if (q == nullptr) {
      ADD_FAILURE() << "dbus-daemon";
      return;
    }
    char line[1024];
    std::string address, pid;
    // The address comes first and the pid second; each is read as one line.
    if (std::fgets(line, sizeof line, q) != nullptr) address = line;
    if (std::fgets(line, sizeof line, q) != nullptr) pid = line;
    ::pclose(q);
    while (!address.empty() && address.back() == '\n') address.pop_back();
    if (address.empty() || pid.empty()) {
      // A constructor cannot use ASSERT, so a failed start is only recorded and leaves an empty
      // address and pid -1.
      ADD_FAILURE() << "dbus-daemon did not start (is it installed?)";
      return;
    }
    address_ = address;
    pid_ = static_cast<pid_t>(std::stol(pid));
  }
  ~PrivateBus() { stop(); }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  const std::string& address() const { return address_; }
  pid_t pid() const { return pid_; }
  void stop() {
    // The guard matters: kill with pid -1 would signal every process the user may signal.
    // Resetting the pid afterwards makes a second stop, as from the destructor, do nothing.
    if (pid_ > 0) ::kill(pid_, SIGTERM);
    pid_ = -1;
  }

 private:
  std::string address_;
  pid_t pid_ = -1;
};

}  // namespace zolv_desktop_lib::test

/*
 * Gives storage tests a base class that points XDG_DATA_HOME at an emptied folder named after the
 * process id and the test, and puts the environment back afterwards. Small helpers read, overwrite
 * and inspect the files left there, and a scoped log sink lets a test match whole formatted lines.
 * The environment belongs to the whole process, so tests built on this must not overlap within one
 * process.
 */
#pragma once
// A private data folder and an in-memory keychain for each test.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <zolv_platform/keychain.hpp>

#include "zolv_desktop_lib/keystore.hpp"
#include "zolv_desktop_lib/logging.hpp"

namespace storage_test {

namespace fs = std::filesystem;

// A file that cannot be opened reads as empty, so check existence separately where that matters.
inline std::vector<uint8_t> read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The temporary stream closes at the end of the statement, so the new bytes can be read back at
// once.
inline void write_bytes(const fs::path& p, const std::vector<uint8_t>& data) {
  std::ofstream(p, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

inline unsigned mode_of(const fs::path& p) {
  struct stat st{};
  // lstat reports a symbolic link itself, not its target; a missing path gives 0.
  if (::lstat(p.c_str(), &st) != 0) return 0;
  // Drops the file type bits: 0100600 becomes 0600.
  return st.st_mode & 07777;
}

// Runs a shell command and gives its standard output (standard error folded in).
inline std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Captures the lines of one log target while alive.
class LogCapture {
 public:
  explicit LogCapture(const std::string& target)
      : logger_(zolv_desktop_lib::logging::logger(target)),
        sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256)) {
    // Level, then message, with an empty line ending, so a captured line equals "info [ZOLV] ..."
    // exactly.
    sink_->set_formatter(std::make_unique<spdlog::pattern_formatter>("%l %v", spdlog::pattern_time_type::local, ""));
    logger_->sinks().push_back(sink_);
    old_level_ = logger_->level();
    logger_->set_level(spdlog::level::info);
  }
  ~LogCapture() {
    auto& s = logger_->sinks();
    // Removes this capture's own sink by pointer; the logger's other sinks stay.
    s.erase(std::remove(s.begin(), s.end(), sink_), s.end());
    logger_->set_level(old_level_);
  }
  // The ring keeps the newest 256 lines; earlier ones are dropped.
  std::vector<std::string> lines() const { return sink_->last_formatted(); }
  bool contains(const std::string& line) const {
    auto l = lines();
    return std::find(l.begin(), l.end(), line) != l.end();
  }

 private:
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  spdlog::level::level_enum old_level_;
};

class StorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Memory-backed when available: a new database syncs once per padding row, which is slow on
    // a disk and says nothing about the code under test.
    const fs::path tmp = ::access("/dev/shm", W_OK) == 0 ? fs::path("/dev/shm") : fs::temp_directory_path();
    base_ = tmp / ("zolv-storage-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(base_);
    fs::create_directories(base_);
    saved_xdg_ = env("XDG_DATA_HOME");
    saved_home_ = env("HOME");
    ::setenv("XDG_DATA_HOME", base_.c_str(), 1);
    // Each test has a new keychain, so a master key cached under the previous one must not carry
    // over.
    zolv_desktop_lib::keystore::testing::reset_master_key_cache();
  }
  void TearDown() override {
    zolv_desktop_lib::keystore::testing::reset_master_key_cache();
    restore("XDG_DATA_HOME", saved_xdg_);
    restore("HOME", saved_home_);
    // With an error code, a failed removal does not throw out of the teardown.
    std::error_code ec;
    fs::remove_all(base_, ec);
  }

  // Keeps unset (nullopt) apart from set but empty, so restore() can bring back either.
  static std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  }
  static void restore(const char* name, const std::optional<std::string>& v) {
    if (v) ::setenv(name, v->c_str(), 1);
    else ::unsetenv(name);
  }
  // Neither XDG_DATA_HOME nor HOME: no data folder can be found.
  void forget_data_dir() {
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("HOME");
  }

  fs::path app_dir() const { return base_ / "org.zolv.desktop"; }

  fs::path base_;
  std::optional<std::string> saved_xdg_, saved_home_;
  // Declared before scoped_, which refers to it: built first and destroyed last.
  zolv_platform::InMemoryKeychain keychain_;
  zolv_platform::ScopedKeychain scoped_{keychain_};
};

}  // namespace storage_test

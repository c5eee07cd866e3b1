#pragma once
// zolv-headless children for the state, command and security tests, and the private keyring
// session some of them run under.
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zolv_test/headless.hpp>

namespace zolv_desktop_lib::test {

using zolv_test::headless_path;

// zolv-headless with the in-memory keychain or the real one; `extra_args` follow that option.
class HeadlessProcess : public zolv_test::Headless {
 public:
  HeadlessProcess(bool memory_keychain, const std::map<std::string, std::string>& env,
                  const std::vector<std::string>& extra_args = {})
      : Headless(arguments(memory_keychain, extra_args), env) {}

 private:
  static std::vector<std::string> arguments(bool memory_keychain, const std::vector<std::string>& extra_args) {
    std::vector<std::string> args;
    if (memory_keychain) args.push_back("--memory-keychain");
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    return args;
  }
};

inline int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

// A private session bus with a keyring daemon unlocked by a throw-away password, whose keyring
// lives in the given home. This process talks to it too (its environment points there), so a
// test can seed the data through the storage layer and the real keychain.
class KeyringSession {
 public:
  explicit KeyringSession(const std::filesystem::path& root) {
    home_ = root / "home";
    std::filesystem::create_directories(home_ / ".local/share");
    std::filesystem::create_directories(root / "runtime");
    ::chmod((root / "runtime").c_str(), 0700);
    env_ = {{"HOME", home_.string()},
            {"XDG_DATA_HOME", (home_ / ".local/share").string()},
            {"XDG_CONFIG_HOME", (home_ / ".config").string()},
            {"XDG_RUNTIME_DIR", (root / "runtime").string()}};
    for (const auto& [k, v] : env_) ::setenv(k.c_str(), v.c_str(), 1);
    FILE* p = ::popen("dbus-daemon --session --fork --print-address=1 --print-pid=1", "r");
    if (p == nullptr) {
      ADD_FAILURE() << "dbus-daemon";
      return;
    }
    char line[1024];
    std::string address, pid;
    if (std::fgets(line, sizeof line, p) != nullptr) address = line;
    if (std::fgets(line, sizeof line, p) != nullptr) pid = line;
    ::pclose(p);
    while (!address.empty() && address.back() == '\n') address.pop_back();
    if (address.empty() || pid.empty()) {
      ADD_FAILURE() << "dbus-daemon did not start (is it installed?)";
      return;
    }
    bus_pid_ = static_cast<pid_t>(std::stol(pid));
    env_["DBUS_SESSION_BUS_ADDRESS"] = address;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    const int rc = std::system(
        "printf %s throwaway-password | gnome-keyring-daemon --unlock --components=secrets >/dev/null");
    if (rc != 0) ADD_FAILURE() << "gnome-keyring-daemon did not start";
  }
  ~KeyringSession() {
    if (bus_pid_ > 0) ::kill(bus_pid_, SIGTERM);  // the keyring daemon leaves with its bus
  }

  // The environment for a child that uses this keyring.
  const std::map<std::string, std::string>& env() const { return env_; }
  std::filesystem::path data_home() const { return home_ / ".local/share"; }

 private:
  std::filesystem::path home_;
  std::map<std::string, std::string> env_;
  pid_t bus_pid_ = -1;
};

}  // namespace zolv_desktop_lib::test

// The real keychain locked at start: nothing is made or replaced and the data folder is left as it
// was; once the keychain is unlocked (the keyring daemon restarted with its password, or the
// unlock prompt answered on a display) the same data opens. Two first starts at once make one key.
#include <poll.h>
#include <sys/wait.h>

#include <atomic>
#include <fstream>
#include <sstream>

#include "../state/headless_process.hpp"

namespace zolv_desktop_lib {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using test::count_of;
using test::HeadlessProcess;
using test::KeyringSession;

constexpr const char* kLockedPrefix = "System keychain is locked: ";

std::string output_of(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  ::pclose(p);
  return out;
}

bool login_collection_locked_is(bool locked) {
  const auto out = output_of(
      "gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets/collection/login "
      "--method org.freedesktop.DBus.Properties.Get org.freedesktop.Secret.Collection Locked 2>/dev/null");
  return out.find(locked ? "<true>" : "<false>") != std::string::npos;
}

// Restarts the keyring daemon on this session bus, locked or unlocked by KeyringSession's
// password, and waits until the login collection says so.
void restart_keyring(bool unlocked) {
  const char* command =
      unlocked ? "printf %s throwaway-password | gnome-keyring-daemon --replace --unlock --components=secrets "
                 ">/dev/null 2>&1"
               : "gnome-keyring-daemon --replace --components=secrets </dev/null >/dev/null 2>&1";
  const int rc = std::system(command);
  ASSERT_EQ(rc, 0) << "gnome-keyring-daemon --replace";
  for (int i = 0; i < 600 && !login_collection_locked_is(!unlocked); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(login_collection_locked_is(!unlocked))
      << "the keyring did not come back " << (unlocked ? "unlocked" : "locked");
}

// Master-key items in the keychain, locked ones included (the search never prompts).
int master_key_items() {
  const auto out = output_of(
      "gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets "
      "--method org.freedesktop.Secret.Service.SearchItems "
      "\"{'service': 'org.zolv.desktop', 'account': 'zolv_master_key'}\" 2>/dev/null");
  return count_of(out, "/org/freedesktop/secrets/collection/");
}

// Every file under `dir` with its bytes.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    std::ifstream f(e.path(), std::ios::binary);
    std::ostringstream bytes;
    bytes << f.rdbuf();
    files[fs::relative(e.path(), dir).string()] = bytes.str();
  }
  return files;
}

class LockedKeychain : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zolv-locked-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ::unsetenv("DISPLAY");  // no prompt can be shown unless a test starts its own display
    ::unsetenv("WAYLAND_DISPLAY");
    keyring_.emplace(root_);
  }
  void TearDown() override {
    keyring_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path data() const { return keyring_->data_home() / "org.zolv.desktop"; }

  // A first run that stores a display name and an identity under the real keychain.
  json store_data() {
    HeadlessProcess first(false, keyring_->env());
    EXPECT_EQ(first.call(1, "init_persistence"), json::parse(R"({"id":1,"ok":null})"));
    EXPECT_EQ(first.call(2, "set_display_name", {{"name", "Dana"}}), json::parse(R"({"id":2,"ok":null})"));
    EXPECT_TRUE(first.call(3, "generate_identity").contains("ok"));
    json identity = first.call(4, "get_identity");
    EXPECT_TRUE(identity.contains("ok")) << identity.dump();
    EXPECT_EQ(first.finish(), 0);
    EXPECT_EQ(master_key_items(), 1);
    return identity["ok"];
  }

  // A start with the keychain unlocked: the same data opens, and nothing was made anew.
  void expect_same_data(HeadlessProcess& p, const json& identity) {
    EXPECT_EQ(p.call(11, "init_persistence"), json::parse(R"({"id":11,"ok":null})")) << p.stderr_text();
    EXPECT_EQ(p.call(12, "get_display_name"), json::parse(R"({"id":12,"ok":"Dana"})"));
    EXPECT_EQ(p.call(13, "get_identity")["ok"], identity);
    EXPECT_EQ(p.finish(), 0);
    const auto log = p.stderr_text();
    EXPECT_EQ(count_of(log, "Generated"), 0) << log;
    EXPECT_EQ(master_key_items(), 1);
  }

  fs::path root_;
  std::optional<KeyringSession> keyring_;
};

TEST_F(LockedKeychain, WithoutADisplayInitPersistenceAnswersLockedAndTouchesNothing) {
  const json identity = store_data();
  const auto before = snapshot(data());
  ASSERT_TRUE(before.contains("zolv.db"));
  ASSERT_TRUE(before.contains("keystore/zolv_db_key"));

  restart_keyring(false);
  {
    HeadlessProcess locked(false, keyring_->env());
    const auto r = locked.call(1, "init_persistence");
    ASSERT_TRUE(r.contains("err")) << r.dump();
    EXPECT_TRUE(r["err"].get<std::string>().starts_with(kLockedPrefix)) << r.dump();
    EXPECT_EQ(locked.call(2, "get_identity"), json::parse(R"({"id":2,"err":"No identity generated yet"})"));
    EXPECT_EQ(locked.finish(), 0);
    EXPECT_EQ(count_of(locked.stderr_text(), "Generated"), 0) << locked.stderr_text();
  }
  EXPECT_EQ(snapshot(data()), before);  // byte for byte, and no file more or less
  EXPECT_EQ(master_key_items(), 1);

  restart_keyring(true);
  HeadlessProcess unlocked(false, keyring_->env());
  expect_same_data(unlocked, identity);
}

// Two processes at the same first start: one master key, one database key, one session identity.
TEST_F(LockedKeychain, TwoFirstStartsAtOnceMakeOneKey) {
  std::string logs;
  {
    HeadlessProcess a(false, keyring_->env());
    HeadlessProcess b(false, keyring_->env());
    a.send(1, "init_persistence");
    b.send(1, "init_persistence");
    EXPECT_EQ(a.answers(1)[1], json::parse(R"({"id":1,"ok":null})")) << a.stderr_text();
    EXPECT_EQ(b.answers(1)[1], json::parse(R"({"id":1,"ok":null})")) << b.stderr_text();
    EXPECT_EQ(a.finish(), 0);
    EXPECT_EQ(b.finish(), 0);
    logs = a.stderr_text() + b.stderr_text();
  }
  EXPECT_EQ(master_key_items(), 1);
  EXPECT_EQ(count_of(logs, "[ZOLV] Generated and stored new master key in keychain"), 1) << logs;
  EXPECT_EQ(count_of(logs, "[ZOLV] Generated new database encryption key"), 1) << logs;
  EXPECT_EQ(count_of(logs, "[ZOLV] Generated new session identity"), 1) << logs;

  HeadlessProcess third(false, keyring_->env());
  EXPECT_EQ(third.call(1, "init_persistence"), json::parse(R"({"id":1,"ok":null})")) << third.stderr_text();
  EXPECT_EQ(third.finish(), 0);
  const auto log = third.stderr_text();
  EXPECT_EQ(count_of(log, "Generated"), 0) << log;
  EXPECT_EQ(count_of(log, "cannot be used"), 0) << log;
}

// An X server of the test's own, where the keyring's unlock prompt appears.
class Display {
 public:
  Display() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      const std::string fd = std::to_string(fds[1]);
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-auth",
               "/dev/null", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    // The server writes the number and the newline apart, and dies if the pipe is closed between
    // the two: read up to the newline.
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!number.ends_with('\n') && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fds[0], POLLIN, 0};
      char buf[32];
      if (::poll(&p, 1, 1000) <= 0) continue;
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      number.append(buf, static_cast<std::size_t>(n));
    }
    if (number.ends_with('\n')) name_ = ":" + number.substr(0, number.size() - 1);
    ::close(fds[0]);
  }
  ~Display() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& name() const { return name_; }

 private:
  pid_t pid_ = -1;
  std::string name_;
};

// Answers every unlock prompt that appears, until stopped: with the password, or by dismissing it.
class Prompter {
 public:
  explicit Prompter(bool answer) : thread_([this, answer] {
      while (!stop_.load()) {
        const auto id = output_of("timeout 2 xdotool search --sync --onlyvisible --class gcr-prompter 2>/dev/null");
        if (id.empty()) continue;
        const std::string window = id.substr(0, id.find('\n'));
        const std::string keys = answer ? "xdotool type --delay 20 throwaway-password && xdotool key Return"
                                        : "xdotool key Escape";
        if (std::system(("xdotool windowfocus --sync " + window + " >/dev/null 2>&1 && " + keys).c_str()) == 0) {
          ++answered_;
        }
        // The window goes once answered; wait for that before looking for the next one.
        for (int i = 0; i < 100 && !stop_.load(); ++i) {
          if (output_of("xdotool search --onlyvisible --class gcr-prompter 2>/dev/null").find(window) ==
              std::string::npos) {
            break;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
      }
    }) {}
  ~Prompter() {
    stop_ = true;
    thread_.join();
  }
  int answered() const { return answered_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> answered_{0};
  std::thread thread_;
};

TEST_F(LockedKeychain, WithADisplayADismissedPromptIsNoAnswerAndAnAnsweredOneOpensTheData) {
  if (std::system("command -v Xvfb >/dev/null && command -v xdotool >/dev/null") != 0) {
    GTEST_SKIP() << "Xvfb and xdotool are needed to answer the unlock prompt";
  }
  const json identity = store_data();
  const auto before = snapshot(data());
  restart_keyring(false);

  Display display;
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  ::setenv("DISPLAY", display.name().c_str(), 1);
  // The prompter is started by the session bus: it must know the display too.
  ASSERT_EQ(std::system(("gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
                         "--method org.freedesktop.DBus.UpdateActivationEnvironment \"{'DISPLAY': '" +
                         display.name() + "'}\" >/dev/null")
                            .c_str()),
            0);
  auto env = keyring_->env();
  env["DISPLAY"] = display.name();
  {
    Prompter dismiss(false);
    HeadlessProcess locked(false, env);
    const auto r = locked.call(1, "init_persistence");
    ASSERT_TRUE(r.contains("err")) << r.dump() << locked.stderr_text();
    EXPECT_TRUE(r["err"].get<std::string>().starts_with(kLockedPrefix)) << r.dump();
    EXPECT_EQ(locked.finish(), 0);
    EXPECT_GE(dismiss.answered(), 1);
  }
  EXPECT_EQ(snapshot(data()), before);
  EXPECT_TRUE(login_collection_locked_is(true));
  EXPECT_EQ(master_key_items(), 1);

  {
    Prompter answer(true);
    HeadlessProcess unlocked(false, env);
    expect_same_data(unlocked, identity);
    EXPECT_EQ(answer.answered(), 1);  // one prompt unlocks the keyring for every later read
  }
  ::unsetenv("DISPLAY");
}

}  // namespace
}  // namespace zolv_desktop_lib

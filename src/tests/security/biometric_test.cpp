// The fingerprint commands through zolv-headless against a stand-in fingerprint service on a
// private bus given as the system bus.
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../state/headless_process.hpp"
#include "security_fixture.hpp"

namespace zolv_desktop_lib {
namespace {

using json = nlohmann::ordered_json;
using test::HeadlessProcess;

// fake_fprintd.py in one mode, on `bus`; its standard output tells which calls it received.
class FakeService {
 public:
  // Starts the script with its standard output on a pipe and waits until it reports that it is up.
  // Failures are recorded without stopping the test, since fatal assertions cannot be used in a
  // constructor.
  FakeService(const test::PrivateBus& bus, const std::string& mode) {
    int out[2];
    // Close-on-exec keeps both pipe ends out of programs started later. The copy that dup2 makes
    // on descriptor 1 does not inherit the flag, so the script keeps just its standard output.
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe";
      return;
    }
    const std::string script = std::string(ZOLV_SOURCE_DIR) + "/src/tests/security/fake_fprintd.py";
    const std::string pid = std::to_string(bus.pid());
    // The argument strings are built before the fork, so the child has only to redirect its output
    // and exec. If exec fails it exits, which closes the pipe and lets the wait for "ready" end at
    // once.
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::execl("/usr/bin/python3", "python3", script.c_str(), bus.address().c_str(), mode.c_str(), pid.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    out_ = out[0];
    // Waiting here means the service is up before a test starts its client. It also consumes this
    // line, so the next one read is the first recorded call.
    if (next_line() != "ready") ADD_FAILURE() << "the fake fingerprint service did not start (python3-dbus?)";
  }
  // Stops the script and reaps it so that no zombie is left. The guards cover a constructor that
  // returned early or a fork that failed, where the members are still -1.
  ~FakeService() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }

  // The next line it printed, or "" after 30 s or at its end.
  std::string next_line() {
    for (;;) {
      // One read may bring several lines, so complete lines are served from the buffer first and
      // the rest is kept for the next call.
      if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      pollfd p{out_, POLLIN, 0};
      // The limit applies to each wait for more data, not to the line as a whole.
      if (::poll(&p, 1, 30000) <= 0) return "";
      char buf[512];
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return "";
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }
  // Blocks until n lines have come, so a call that was not made shows up as an empty string in the
  // comparison. Lines are consumed, and the next check starts where this one stopped.
  std::vector<std::string> lines(std::size_t n) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(next_line());
    return out;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffer_;
};

class Biometric : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the template must be a writable array and not
    // a pointer to a literal.
    char tmpl[] = "/tmp/zolv-fp-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  // The data directory lies under the test's own temporary root, so state such as a PIN does not
  // leak between tests, though processes within one test share it.
  HeadlessProcess headless(const std::string& system_bus) const {
    return HeadlessProcess(true, {{"XDG_DATA_HOME", (root_ / "data").string()}, {"DBUS_SYSTEM_BUS_ADDRESS", system_bus}},
                           {"--test-kdf"});
  }
  static json answer(HeadlessProcess& p, const std::string& cmd, const json& args = json::object()) {
    // The counter is shared by all processes and tests, so request ids do not repeat. The id is
    // then removed from the answer to let it be compared with a fixed expected value.
    static int id = 0;
    json a = p.call(++id, cmd, args);
    a.erase("id");
    return a;
  }
  static json authenticate(HeadlessProcess& p) { return answer(p, "biometric_authenticate", {{"reason", "Unlock ZOLV"}}); }

  std::filesystem::path root_;
};

const json kNotAvailable = test::err("Fingerprint unlock not available on this device");

// A missing service, a missing device and a missing enrolled finger must look the same to the
// caller: availability is a plain false, while authentication is an error.
TEST_F(Biometric, NoServiceDeviceOrFinger) {
  test::PrivateBus bus;
  {
    auto p = headless(bus.address());
    EXPECT_EQ(answer(p, "biometric_available"), test::ok(false));
    EXPECT_EQ(authenticate(p), kNotAvailable);
    EXPECT_EQ(p.finish(), 0);
  }
  for (const char* mode : {"no-device", "no-finger"}) {
    SCOPED_TRACE(mode);
    FakeService service(bus, mode);
    auto p = headless(bus.address());
    EXPECT_EQ(answer(p, "biometric_available"), test::ok(false));
    EXPECT_EQ(authenticate(p), kNotAvailable);
    EXPECT_EQ(p.finish(), 0);
  }
}

TEST_F(Biometric, FinalResults) {
  test::PrivateBus bus;
  // A finger that does not match is a normal answer of false. Only a result that is neither a
  // match nor a mismatch becomes an error, with the service's own result name in it.
  const std::pair<const char*, json> cases[] = {
      {"match", test::ok(true)},
      {"no-match", test::ok(false)},
      {"disconnected", test::err("Unexpected biometric result: verify-disconnected")},
  };
  for (const auto& [mode, expected] : cases) {
    SCOPED_TRACE(mode);
    FakeService service(bus, mode);
    auto p = headless(bus.address());
    EXPECT_EQ(answer(p, "biometric_available"), test::ok(true));
    EXPECT_EQ(service.lines(2), (std::vector<std::string>{"GetDefaultDevice", "ListEnrolledFingers ''"}));
    // The device and the enrolled fingers are queried again here, as the six calls below show, so
    // an earlier availability answer is not relied on.
    EXPECT_EQ(authenticate(p), expected);
    // Claimed for the calling user, any finger, and always stopped and released.
    EXPECT_EQ(service.lines(6), (std::vector<std::string>{"GetDefaultDevice", "ListEnrolledFingers ''", "Claim ''",
                                                          "VerifyStart any", "VerifyStop", "Release"}));
    EXPECT_EQ(p.finish(), 0);
    EXPECT_EQ(p.stderr_text().find("Unlock ZOLV"), std::string::npos);  // the reason goes nowhere
  }
}

TEST_F(Biometric, ForgedResultsAreIgnored) {
  test::PrivateBus bus;
  // Had either forged match been counted, the answer would be true instead of false.
  FakeService service(bus, "forge");
  auto p = headless(bus.address());
  // A match from another client on the claimed path, and one from the service for another
  // device, come first; only the service's own no-match for the claimed device counts.
  EXPECT_EQ(authenticate(p), test::ok(false));
  EXPECT_EQ(p.finish(), 0);
}

TEST_F(Biometric, CallsThatFail) {
  test::PrivateBus bus;
  {
    FakeService service(bus, "refuse-claim");
    auto p = headless(bus.address());
    EXPECT_EQ(authenticate(p), test::err("Failed to invoke fingerprint check: Device was already claimed"));
    EXPECT_EQ(service.lines(3), (std::vector<std::string>{"GetDefaultDevice", "ListEnrolledFingers ''", "Claim ''"}));
    EXPECT_EQ(p.finish(), 0);
  }
  {
    // No bus at all.
    auto p = headless("unix:path=" + (root_ / "no-bus").string());
    // Without a bus availability is still just false, but authentication reports a failed call and
    // not the text for an unavailable device. Only the prefix is compared, as the rest describes
    // the underlying failure.
    EXPECT_EQ(answer(p, "biometric_available"), test::ok(false));
    const json a = authenticate(p);
    // This must come before the lookup below, because reading a missing key from a const json
    // object is undefined.
    ASSERT_TRUE(a.contains("err")) << a.dump();
    EXPECT_TRUE(a["err"].get<std::string>().starts_with("Failed to invoke fingerprint check: ")) << a.dump();
    EXPECT_EQ(p.finish(), 0);
  }
  {
    // The bus dies while the result is awaited.
    FakeService service(bus, "die");
    // This block has to stay last, since it takes down the bus that the whole test shares.
    auto p = headless(bus.address());
    const json a = authenticate(p);
    ASSERT_TRUE(a.contains("err")) << a.dump();
    EXPECT_TRUE(a["err"].get<std::string>().starts_with("Failed to invoke fingerprint check: ")) << a.dump();
    EXPECT_EQ(answer(p, "get_display_name"), test::ok("ZOLV User"));  // the process carries on
    EXPECT_EQ(p.finish(), 0);
  }
}

// A fingerprint match does not unlock the PIN state: the lock screen's answer is unchanged.
TEST_F(Biometric, AMatchLeavesTheLockStateAlone) {
  test::PrivateBus bus;
  FakeService service(bus, "match");
  auto p = headless(bus.address());
  EXPECT_EQ(answer(p, "setup_pin", {{"pin", "2580"}}), test::ok(nullptr));
  // The wrong PIN sets up the state to protect: a visible lock and one failed attempt. After the
  // match both must be as before, so a fingerprint neither opens the lock nor resets the count.
  EXPECT_EQ(answer(p, "verify_pin", {{"pin", "0001"}}), test::err("Wrong PIN"));
  EXPECT_EQ(answer(p, "should_show_lock"), test::ok(true));
  EXPECT_EQ(authenticate(p), test::ok(true));
  EXPECT_EQ(answer(p, "should_show_lock"), test::ok(true));
  EXPECT_EQ(answer(p, "get_lockout_state")["ok"]["failed_attempts"], 1);
  // The reason is required even though it is not used for the check: leaving it out is refused
  // with an argument error.
  EXPECT_EQ(answer(p, "biometric_authenticate"),
            test::err("invalid args `reason` for command `biometric_authenticate`: command biometric_authenticate "
                      "missing required key reason"));
  EXPECT_EQ(p.finish(), 0);
}

}  // namespace
}  // namespace zolv_desktop_lib

// The identity lookup service through zolv-headless, against a scripted HTTPS server of the test's
// own on 127.0.0.1 with a throw-away CA. Nothing leaves the machine.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <future>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <zolv_crypto/primitives.hpp>

#include "../state/headless_process.hpp"
#include "zolv_desktop_lib/lookup_client.hpp"

namespace zolv_desktop_lib::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// ---- pure pieces ----

std::string key_000102() {
  std::string hex;
  // The padding gives each byte two digits (10 becomes 0a), so the key has 64 characters and ends
  // in 1e1f.
  for (int i = 0; i < 32; ++i) hex += fmt::format("{:02x}", i);
  return hex;
}

// The nonce depends on the name: with one key, three names need three different values. A change
// to the hashed text or the difficulty would move these numbers.
TEST(LookupPieces, ProofOfWorkFindsTheSmallestNonce) {
  const std::string key = key_000102();
  for (const auto& [name, expected] : std::vector<std::pair<std::string, uint64_t>>{
           {"alice", 39890}, {"abc", 24799}, {"zolv_user-1", 13993}}) {
    const auto nonce = lookup::find_pow_nonce(name, key);
    ASSERT_TRUE(nonce) << name;
    EXPECT_EQ(*nonce, expected) << name;
  }
  // The third argument bounds the search. It lies one below the 39890 that this name needs, so the
  // search ends without a result.
  EXPECT_FALSE(lookup::find_pow_nonce("alice", key, 39889));
}

TEST(LookupPieces, UsernameForm) {
  // The longest accepted name here has 32 characters: ten digits and the letters a to v.
  for (const char* ok : {"abc", "a_b-c", "0123456789abcdefghijklmnopqrstuv"}) EXPECT_TRUE(lookup::is_valid_username(ok)) << ok;
  // The name with a trailing newline catches a check that only looks as far as the end of the
  // line.
  for (const char* bad : {"ab", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "Abc", "a b", "a.b", "abc\n", ""}) {
    EXPECT_FALSE(lookup::is_valid_username(bad)) << bad;
  }
}

TEST(LookupPieces, PathSegmentEncodingAndReasons) {
  // Encoding works on bytes, not characters: é is C3 A9 in UTF-8 and becomes two escapes. The
  // slash, question mark and hash are escaped too, so a name cannot end the path segment.
  EXPECT_EQ(lookup::percent_encode_segment("a/b?c#d \xC3\xA9"), "a%2Fb%3Fc%23d%20%C3%A9");
  // The percent sign itself must be escaped, or the server would read what follows it as an
  // escape.
  EXPECT_EQ(lookup::percent_encode_segment("x%y"), "x%25y");
  EXPECT_EQ(lookup::percent_encode_segment("A-z.0_~"), "A-z.0_~");
  EXPECT_EQ(lookup::reason_phrase(500), "Internal Server Error");
  EXPECT_EQ(lookup::reason_phrase(302), "Found");
  EXPECT_EQ(lookup::reason_phrase(599), "<unknown status code>");
}

// ---- the scripted server ----

int run(const std::string& cmd) { return std::system(cmd.c_str()); }

// Runs the Python server as a child process and talks to it through two files: the test writes the
// script of answers, and the server's log gives back the requests it saw. The child reports its
// port as one line on stdout. A port of 0 means it did not start.
class LookupServer {
 public:
  // A CA, a leaf for 127.0.0.1/localhost and one for another host, made by the openssl program.
  static void make_certificates(const fs::path& dir) {
    // The path goes into shell commands unquoted, so it must contain no spaces or shell
    // characters; the suite's mkdtemp name fits.
    const std::string d = dir.string();
    // With -nodes the private keys are written without a passphrase, so openssl never stops to ask
    // for one.
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    // The CA comes first because both leaves below are signed with its key.
    ASSERT_EQ(run("cd " + d + " && openssl req -x509 " + ec +
                  " -keyout ca.key -out ca.pem -days 2 -subj /CN=zolv-test-ca >/dev/null 2>&1"),
              0);
    // Clients connect by IP address, so the good leaf needs an IP entry and not just a DNS name.
    // The other leaf has the same CA, which leaves the host name as the only reason to refuse it.
    for (const auto& [name, san] : std::vector<std::pair<std::string, std::string>>{
             {"leaf", "subjectAltName=IP:127.0.0.1,DNS:localhost"}, {"other", "subjectAltName=DNS:other.invalid"}}) {
      // The temporary stream closes at the end of this statement, so the file is complete before
      // openssl reads it.
      std::ofstream(dir / (name + ".ext")) << san << "\n";
      ASSERT_EQ(run("cd " + d + " && openssl req " + ec + " -keyout " + name + ".key -out " + name +
                    ".csr -subj /CN=" + name + " >/dev/null 2>&1 && openssl x509 -req -in " + name +
                    ".csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile " + name + ".ext -out " + name +
                    ".pem >/dev/null 2>&1"),
                0);
    }
  }

  LookupServer(const fs::path& dir, const std::string& cert_name) : dir_(dir) {
    // File names follow the certificate name, so servers with different certificates can share a
    // folder, while two with the same name share both files.
    script_ = dir / (cert_name + "-script.json");
    log_ = dir / (cert_name + "-requests.jsonl");
    // An empty script is in place before the child starts.
    set_script(json::object());
    int out[2];
    if (::pipe(out) != 0) return;
    const std::string script_py = std::string(ZOLV_SOURCE_DIR) + "/src/tests/settings/lookup_server.py";
    const std::string cert = (dir / (cert_name + ".pem")).string();
    const std::string key = (dir / (cert_name + ".key")).string();
    pid_ = ::fork();
    // The child's stdout becomes the pipe. If python3 cannot be started, the child exits, the pipe
    // closes and the parent reads an empty line.
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::execlp("python3", "python3", script_py.c_str(), cert.c_str(), key.c_str(), script_.c_str(), log_.c_str(),
               nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    // The parent has just closed its own write end; otherwise the loop would never see end of file
    // when the child dies without printing. Reading blocks until the port line arrives, so the
    // server has started by the time the constructor returns.
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    port_ = line.empty() ? 0 : std::stoi(line);
  }
  // Waiting after the kill reaps the child and ensures it is gone, with its port closed, when the
  // destructor returns. TransportFailures relies on that.
  ~LookupServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  int port() const { return port_; }
  std::string base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }
  void set_script(const json& script) {
    // Written beside the real file and renamed over it, so a reader sees either the old script or
    // the new one, never half of one.
    const fs::path tmp = script_.string() + ".tmp";
    std::ofstream(tmp) << script.dump();
    fs::rename(tmp, script_);
  }
  std::vector<json> requests() const {
    std::vector<json> out;
    // A log that does not exist yet reads as no requests.
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }
  // Empties the log in place, or creates it if it is missing.
  void clear_requests() { std::ofstream(log_, std::ios::trunc); }

 private:
  fs::path dir_, script_, log_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// The certificates and one server are made once for the suite, while each test gets its own data
// folder and starts its own headless processes.
class LookupService : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/zolv-lookup-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = new fs::path(tmpl);
    LookupServer::make_certificates(*dir_);
    server_ = new LookupServer(*dir_, "leaf");
    ASSERT_GT(server_->port(), 0) << "python3 server did not start";
  }
  static void TearDownTestSuite() {
    // The server goes first so that it no longer uses the folder being removed.
    delete server_;
    std::error_code ec;
    fs::remove_all(*dir_, ec);
    delete dir_;
  }
  void SetUp() override {
    ASSERT_NE(server_, nullptr);
    // The log outlives a test, so it is emptied here; otherwise the checks for "no request" would
    // count earlier ones. The script is not reset: an entry stays until the next set_script.
    server_->clear_requests();
    // A folder per test name keeps the identity and database of one test out of the next.
    const fs::path data = *dir_ / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(data);
    env_ = {{"XDG_DATA_HOME", data.string()}};
  }

  std::unique_ptr<HeadlessProcess> start(std::optional<std::string> ca = std::nullopt,
                                         std::optional<std::string> base = std::nullopt) {
    // Left out, an argument means the suite's own server or CA. An empty CA drops the option
    // altogether, whereas an empty base URL is still passed on as empty.
    std::vector<std::string> args = {"--lookup-base-url", base.value_or(server_->base_url())};
    const std::string ca_file = ca.value_or((*dir_ / "ca.pem").string());
    if (!ca_file.empty()) {
      args.push_back("--lookup-ca-file");
      args.push_back(ca_file);
    }
    return std::make_unique<HeadlessProcess>(true, env_, args);
  }

  static fs::path* dir_;
  static LookupServer* server_;
  std::map<std::string, std::string> env_;
};
fs::path* LookupService::dir_ = nullptr;
LookupServer* LookupService::server_ = nullptr;

// The "<ok>" text turns an unexpected success into a readable mismatch. The key must be tested
// first, because a const JSON object may not be indexed by a key it lacks.
std::string err_of(const json& answer) { return answer.contains("err") ? answer["err"].get<std::string>() : "<ok>"; }

TEST_F(LookupService, LookupAnswersByStatusAndBody) {
  struct Case {
    // What the server is told to answer for the path.
    json entry;
    json expected;  // the ok value, or {"err_prefix": …}
  };
  // The bundle wins over the plain key, and a bundle of the wrong type (7) gives null without
  // falling back to K2. Valid JSON that is no object, or has neither key, also means "not found",
  // just like a 404. A body that is not JSON is an error, even with status 201, which shows that
  // 201 is read as a success. Other statuses are named in the error, and a body of 5 MiB (5242880
  // bytes) is refused as too large.
  const std::vector<Case> cases = {
      {{{"status", 200}, {"body", R"({"public_key_bundle":"K1","public_key":"K2"})"}}, "K1"},
      {{{"status", 200}, {"body", R"({"public_key":"K2"})"}}, "K2"},
      {{{"status", 200}, {"body", R"({"public_key_bundle":7,"public_key":"K2"})"}}, nullptr},
      {{{"status", 200}, {"body", "[]"}}, nullptr},
      {{{"status", 200}, {"body", R"("x")"}}, nullptr},
      {{{"status", 200}, {"body", "{}"}}, nullptr},
      {{{"status", 201}, {"body", "not json"}}, {{"err_prefix", "Invalid response: "}}},
      {{{"status", 404}, {"body", "gone"}}, nullptr},
      {{{"status", 500}, {"body", ""}}, {{"err", "Identity server error: 500 Internal Server Error"}}},
      {{{"status", 599}, {"body", ""}}, {{"err", "Identity server error: 599 <unknown status code>"}}},
      {{{"status", 302}, {"body", ""}}, {{"err", "Identity server error: 302 Found"}}},
      {{{"status", 200}, {"body_size", 5 * 1024 * 1024}}, {{"err", "Invalid response: response too large"}}},
  };
  auto p = start();
  int id = 0;
  for (const auto& c : cases) {
    // The script is replaced before the call, so one process can go through the whole table.
    server_->set_script({{"/lookup/bob", c.entry}});
    const auto answer = p->call(++id, "lookup_username", {{"username", "bob"}});
    // An object in `expected` marks an error. This works because no successful answer in the table
    // is an object.
    if (c.expected.is_object() && c.expected.contains("err")) {
      EXPECT_EQ(err_of(answer), c.expected["err"]) << c.entry.dump();
    } else if (c.expected.is_object()) {
      // rfind from position 0 tests for a prefix; the rest of the text comes from the JSON parser
      // and is not pinned.
      EXPECT_EQ(err_of(answer).rfind(c.expected["err_prefix"].get<std::string>(), 0), 0u) << c.entry.dump();
    } else {
      ASSERT_TRUE(answer.contains("ok")) << c.entry.dump() << " " << answer.dump();
      EXPECT_EQ(answer["ok"], c.expected) << c.entry.dump();
    }
  }
  // The redirect was not followed.
  for (const auto& r : server_->requests()) EXPECT_NE(r["path"], "/elsewhere");
}

TEST_F(LookupService, LookupSendsOneEncodedSegment) {
  auto p = start();
  EXPECT_EQ(err_of(p->call(1, "lookup_username", {{"username", ""}})), "Username cannot be empty");
  // Dots are not escaped by the encoder, and URL handling would resolve "/lookup/.." to another
  // path. Both dot names are therefore answered as unknown without a request.
  EXPECT_EQ(p->call(2, "lookup_username", {{"username", "."}})["ok"], nullptr);
  EXPECT_EQ(p->call(3, "lookup_username", {{"username", ".."}})["ok"], nullptr);
  EXPECT_TRUE(server_->requests().empty());

  EXPECT_EQ(p->call(4, "lookup_username", {{"username", "a/b?c#d \xC3\xA9"}})["ok"], nullptr);
  EXPECT_EQ(p->call(5, "lookup_username", {{"username", "x%y"}})["ok"], nullptr);
  // The calls above were made one after the other, so the log order is the call order.
  const auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["method"], "GET");
  EXPECT_EQ(requests[0]["path"], "/lookup/a%2Fb%3Fc%23d%20%C3%A9");
  EXPECT_EQ(requests[1]["path"], "/lookup/x%25y");
}

TEST_F(LookupService, CanaryIsTrueOnlyForSuccess) {
  auto p = start();
  int id = 0;
  // 204 counts as success as well as 200. A failing status gives false, not an error.
  for (const auto& [status, expected] : std::vector<std::pair<int, bool>>{{200, true}, {204, true}, {404, false}, {500, false}}) {
    server_->set_script({{"/canary", {{"status", status}, {"body", ""}}}});
    EXPECT_EQ(p->call(++id, "check_canary")["ok"], expected) << status;
  }
}

// No identity exists in this test, so a form error shows that the form is checked first. Only
// "abc" gets as far as the identity check.
TEST_F(LookupService, RegisterChecksTheFormFirstAndNeedsAnIdentity) {
  auto p = start();
  int id = 0;
  for (const char* bad : {"ab", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "Abc", "a b", "a.b", "abc\n"}) {
    EXPECT_EQ(err_of(p->call(++id, "register_username", {{"username", bad}})),
              "Username must be 3-32 chars, lowercase, numbers, _ or -")
        << bad;
  }
  EXPECT_EQ(err_of(p->call(++id, "register_username", {{"username", "abc"}})), "No identity generated yet");
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(LookupService, RegisterPostsTheClaim) {
  auto p = start();
  // The database is opened before the identity is generated.
  ASSERT_TRUE(p->call(1, "init_persistence").contains("ok"));
  const auto identity = p->call(2, "generate_identity");
  ASSERT_TRUE(identity.contains("ok")) << identity.dump();
  const std::string key = identity["ok"]["public_key_hex"];

  server_->set_script({{"/register", {{"status", 201}, {"body", ""}}}});
  EXPECT_EQ(p->call(3, "register_username", {{"username", "alice"}})["ok"], nullptr);
  const auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["method"], "POST");
  EXPECT_EQ(requests[0]["path"], "/register");
  EXPECT_EQ(requests[0]["headers"]["content-type"], "application/json");
  std::string body;
  const std::string hex = requests[0]["body"];
  // The log holds the body as hex, two digits per byte: "7b" becomes an opening brace.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) body.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  // The nonce is computed again here from the same name and key, so the comparison covers the
  // value the client sent.
  const auto nonce = lookup::find_pow_nonce("alice", key);
  ASSERT_TRUE(nonce);
  // Compares exact bytes: keys in alphabetical order and no spaces. The doubled braces are fmt's
  // escape for single ones.
  EXPECT_EQ(body, fmt::format(R"({{"pow_nonce":{},"public_key_bundle":"{}","username":"alice"}})", *nonce, key));
  EXPECT_EQ(p->call(4, "get_display_name")["ok"], "alice");

  struct Case {
    json entry;
    std::optional<std::string> err;
  };
  // Registration succeeds only with 200 or 201; 202 and 204 are failures here although they are
  // 2xx. The hex body is "boom" followed by the byte FF, which is not valid UTF-8 and comes out as
  // the replacement character EF BF BD.
  const std::vector<Case> cases = {
      {{{"status", 200}, {"body", ""}}, std::nullopt},
      {{{"status", 409}, {"body", ""}}, "Username already taken"},
      {{{"status", 500}, {"body_hex", "626f6f6dff"}}, "Registration failed (500): boom\xEF\xBF\xBD"},
      {{{"status", 202}, {"body", ""}}, "Registration failed (202): "},
      {{{"status", 204}, {"body", ""}}, "Registration failed (204): "},
  };
  // Ids from 11 on stay clear of those used above and of the final 99.
  int id = 10;
  for (const auto& c : cases) {
    server_->set_script({{"/register", c.entry}});
    const auto answer = p->call(++id, "register_username", {{"username", "bob"}});
    if (c.err) {
      EXPECT_EQ(err_of(answer), *c.err) << c.entry.dump();
    } else {
      EXPECT_EQ(answer["ok"], nullptr) << answer.dump();
    }
  }
  // 409 and the failures left the name of the last success.
  EXPECT_EQ(p->call(99, "get_display_name")["ok"], "bob");
}

TEST_F(LookupService, TransportFailures) {
  // A port with nothing behind it.
  int closed_port = 0;
  {
    // Same certificate name as the suite's server, so building it also empties that server's
    // script. The entry needed below is set afterwards. Its port is free again once the scope
    // ends.
    LookupServer gone(*dir_, "leaf");
    closed_port = gone.port();
  }
  auto closed = start(std::nullopt, "https://127.0.0.1:" + std::to_string(closed_port));
  EXPECT_EQ(err_of(closed->call(1, "check_canary")).rfind("Canary check failed: ", 0), 0u);
  EXPECT_EQ(err_of(closed->call(2, "lookup_username", {{"username", "bob"}})).rfind("Lookup failed: ", 0), 0u);

  // Without the test CA the server is not trusted, and no request reaches it.
  server_->set_script({{"/lookup/bob", {{"status", 200}, {"body", "{}"}}}});
  // The empty string leaves out the CA option, so the handshake fails before any HTTP is sent.
  auto untrusted = start(std::string(""));
  EXPECT_EQ(err_of(untrusted->call(1, "lookup_username", {{"username", "bob"}})).rfind("Lookup failed: ", 0), 0u);
  // A leaf for another host is refused the same way.
  LookupServer other(*dir_, "other");
  // This process does trust the test CA, so only the host name in the certificate can cause the
  // refusal.
  auto wrong_host = start(std::nullopt, other.base_url());
  EXPECT_EQ(err_of(wrong_host->call(1, "lookup_username", {{"username", "bob"}})).rfind("Lookup failed: ", 0), 0u);
  EXPECT_TRUE(server_->requests().empty());
  EXPECT_TRUE(other.requests().empty());

  // Not configured: nothing is sent.
  auto none = start(std::string(""), std::string(""));
  const std::string not_configured = "HTTP client error: identity lookup service not configured";
  EXPECT_EQ(err_of(none->call(1, "lookup_username", {{"username", "bob"}})), not_configured);
  EXPECT_EQ(err_of(none->call(2, "check_canary")), not_configured);
  // The form check comes even before the check for a configured service.
  EXPECT_EQ(err_of(none->call(3, "register_username", {{"username", "Bad"}})),
            "Username must be 3-32 chars, lowercase, numbers, _ or -");
}

TEST_F(LookupService, SilentServerTimesOut) {
  server_->set_script({{"/lookup/bob", {{"silent", 30}}}, {"/register", {{"silent", 30}}}});
  auto p = start();
  // Registration needs an identity; without one it would fail before reaching the network and show
  // nothing about time-outs.
  ASSERT_TRUE(p->call(1, "init_persistence").contains("ok"));
  ASSERT_TRUE(p->call(2, "generate_identity").contains("ok"));
  const auto t0 = std::chrono::steady_clock::now();
  // Sent without waiting, so both requests are open together. The answers are then picked by id,
  // since either may come first.
  p->send(3, "lookup_username", {{"username", "bob"}});
  p->send(4, "register_username", {{"username", "alice"}});
  auto answers = p->answers(2);
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(err_of(answers[3]).rfind("Lookup failed: ", 0), 0u) << answers[3].dump();
  EXPECT_EQ(err_of(answers[4]).rfind("Registration failed: ", 0), 0u) << answers[4].dump();
  EXPECT_LT(took, std::chrono::seconds(25));  // both ran at once, each bounded by its time-out
}

}  // namespace
}  // namespace zolv_desktop_lib::test

#pragma once
// zolv-headless children for the benchmarks that run two instances, through the tests' driver.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <zolv_test/headless.hpp>

namespace zolv_bench {

using json = nlohmann::ordered_json;
using Clock = zolv_test::Headless::Clock;

// A child with the in-memory keychain, its data under `data`, warnings only, standard error
// dropped; it waits for as long as a benchmark takes and ends by closing its input.
class Child : public zolv_test::Headless {
 public:
  Child(const std::filesystem::path& data, const std::vector<std::string>& flags)
      : Headless(arguments(flags), {{"XDG_DATA_HOME", data.string()}, {"ZOLV_LOG", "warn"}}, "", false) {
    set_answer_timeout(std::chrono::minutes(10));
  }
  ~Child() override { finish(); }

 private:
  static std::vector<std::string> arguments(const std::vector<std::string>& flags) {
    std::vector<std::string> args = {"--memory-keychain"};
    args.insert(args.end(), flags.begin(), flags.end());
    return args;
  }
};

// Starts both nodes and has `b` dial `a` over loopback; gives A's conversation with B once both
// sides have their session.
inline std::string meet(Child& a, Child& b) {
  const std::string a_addr = a.start_and_address();
  b.call("start_network");
  b.call("connect_to_peer", {{"addr", a_addr}});
  a.event_times("session-established", 1);
  b.event_times("session-established", 1);
  return a.events("session-established")[0]["conversation_id"];
}

}  // namespace zolv_bench

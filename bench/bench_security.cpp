// PIN verification at the production cost with a duress PIN set (both keys derived in parallel)
// beside one bare libargon2 derivation of the same cost, in the same run; the summary prints the
// ratio and the machine's core count. The known vector is checked before anything is timed.
#include <argon2.h>
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <unistd.h>

#include <zolv_crypto/hex.hpp>
#include <zolv_platform/keychain.hpp>

#include "zolv_desktop_lib/pin_auth.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zolv_desktop_lib;

// Measures how much a full PIN check costs over a single key derivation. main first recomputes a
// fixed key and verifier through the application's own code and stops with status 1 if either
// differs, so no figure comes from a derivation that gives other keys. The bare case calls the
// library directly with the production parameters; the other goes through PinAuth with an
// in-memory keychain and a temporary data folder. The reporter keeps one time for each function
// name, and the summary divides the two.
constexpr const char* kVectorPin = "2580";
constexpr const char* kVectorSalt = "0123456789abcdef";
constexpr const char* kVectorKey = "f68552a88ef81d34ccc50242408ea071fd240c3dccdc05fa4a81d1d4e6bb3ab3";
constexpr const char* kVectorVerifier = "22e04430230ec7041aabc14adf079b8e6926d909192d003e76cba1d80f67c803";

pin_auth::PinText pin(std::string_view text) {
  return pin_auth::PinText(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

fs::path bench_dir() {
  static const fs::path dir = [] {
    auto d = fs::temp_directory_path() / ("zolv-bench-security-" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

bool vector_holds() {
  pin_auth::Salt salt{};
  // kVectorSalt has exactly 16 characters, so the copy takes all of them and leaves out the
  // terminator.
  std::copy_n(kVectorSalt, 16, salt.begin());
  const auto key = pin_auth::derive_key(pin(kVectorPin).span(), salt, pin_auth::kProductionKdf);
  if (!key) {
    std::fprintf(stderr, "vector: %s\n", key.error().c_str());
    return false;
  }
  const std::string k = zolv_crypto::hex_encode(key->span());
  const std::string v = zolv_crypto::hex_encode(pin_auth::verifier_of(*key).span());
  std::printf("vector \"%s\" / \"%s\": key %s, verifier %s\n", kVectorPin, kVectorSalt,
              k == kVectorKey ? "matches" : "DIFFERS", v == kVectorVerifier ? "matches" : "DIFFERS");
  return k == kVectorKey && v == kVectorVerifier;
}

void BM_BareArgon2id(benchmark::State& state) {
  const auto p = pin_auth::kProductionKdf;
  uint8_t out[32];
  for (auto _ : state) {
    // 4 and 16 are the lengths of kVectorPin and kVectorSalt and have to change with them.
    const int rc = argon2id_hash_raw(p.passes, p.memory_kib, p.lanes, kVectorPin, 4, kVectorSalt, 16, out, sizeof out);
    if (rc != ARGON2_OK) state.SkipWithError(argon2_error_message(rc));
    benchmark::DoNotOptimize(out);
  }
}

void BM_VerifyPinWithDuress(benchmark::State& state) {
  static zolv_platform::InMemoryKeychain keychain;
  zolv_platform::ScopedKeychain scoped(keychain);
  ::setenv("XDG_DATA_HOME", bench_dir().c_str(), 1);
  // XDG_DATA_HOME is set before this call, so that data placed under it goes to the bench folder.
  PinAuth auth = PinAuth::create();
  // Done before the loop, so the time spent on set-up is not measured.
  if (!auth.setup_pin(pin("2580"), false) || !auth.setup_duress_pin(pin("1111"), false)) {
    state.SkipWithError("PIN set-up failed");
    return;
  }
  // The real PIN: it resets the count, so the loop never runs into a lockout.
  for (auto _ : state) {
    auto r = auth.verify_pin(pin("2580"));
    if (!r || r->kind != PinResult::Kind::Success) state.SkipWithError("verification failed");
  }
}

// Real time is needed because the two derivations run in parallel: CPU time of the calling thread
// would miss work done on other threads.
BENCHMARK(BM_BareArgon2id)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5.0);
BENCHMARK(BM_VerifyPinWithDuress)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5.0);

class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (!r.error_occurred && r.run_type == Run::RT_Iteration) millis_[r.run_name.function_name] = r.GetAdjustedRealTime();
    }
  }
  void print_summary() const {
    auto bare = millis_.find("BM_BareArgon2id");
    auto verify = millis_.find("BM_VerifyPinWithDuress");
    if (bare == millis_.end() || verify == millis_.end()) return;
    // These parameters are plain text, not read from kProductionKdf, so they have to be changed
    // along with it.
    std::printf("\nArgon2id 256 MiB, 4 passes, 2 lanes, on %u cores\n", std::thread::hardware_concurrency());
    // A bare time of 500 ms and a check of 560 ms give 560 / 500 = 1.12, within the goal.
    std::printf("  one bare derivation        %8.1f ms\n  verify_pin, duress set     %8.1f ms\n"
                "  ratio: %.2f (goal <= 1.20)\n",
                bare->second, verify->second, verify->second / bare->second);
  }

 private:
  std::map<std::string, double> millis_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::printf("cores: %u\n", std::thread::hardware_concurrency());
  if (!vector_holds()) return 1;
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_summary();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(bench_dir(), ec);
  return 0;
}

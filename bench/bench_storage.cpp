// Message saves, one implicit transaction each, on a keyed (SQLCipher) database and on an unkeyed
// one opened by the same code; the summary prints both side by side with their ratio.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <unistd.h>

#include <zolv_crypto/random.hpp>

#include "zolv_desktop_lib/persistence.hpp"

namespace {

namespace fs = std::filesystem;
using zolv_desktop_lib::Message;
using zolv_desktop_lib::Persistence;

fs::path bench_dir() {
  static const fs::path dir = [] {
    auto d = fs::temp_directory_path() / ("zolv-bench-storage-" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

void save_messages(benchmark::State& state, bool keyed) {
  const auto path = bench_dir() / (keyed ? "keyed.db" : "plain.db");
  // One key for the whole run: the benchmark body runs several times on the same file.
  static const zolv_crypto::SecretBytes key = [] {
    zolv_crypto::SecretBytes k(32);
    zolv_crypto::random_bytes(k.span());
    return k;
  }();
  auto opened = Persistence::open_file(path, keyed ? &key : nullptr);
  if (!opened) {
    state.SkipWithError(opened.error().c_str());
    return;
  }
  Persistence db = std::move(*opened);
  Message m;
  m.conversation_id = "3f1c0b7e-0d52-4d8e-9b1e-5a1f3c2d4e6f";
  m.text = "See you at the station at half past eight, bring the blue folder please.";
  m.is_mine = true;
  m.status = "sent";
  m.encrypted_size = 412;
  static uint64_t n = 0;  // distinct ids across repeated runs of the body
  for (auto _ : state) {
    m.id = "msg-" + std::to_string(n);
    m.timestamp = 1700000000000 + n++;
    if (auto r = db.save_message(m); !r) {
      state.SkipWithError(r.error().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_SaveMessageKeyed(benchmark::State& state) { save_messages(state, true); }
void BM_SaveMessageUnkeyed(benchmark::State& state) { save_messages(state, false); }
BENCHMARK(BM_SaveMessageKeyed)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_SaveMessageUnkeyed)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// Remembers each benchmark's time per save for the side-by-side summary.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    // With repetitions, the median stands for the benchmark; otherwise its single run.
    for (const auto& r : runs) {
      if (r.error_occurred) continue;
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if (median || (r.run_type == Run::RT_Iteration && !medians_.contains(r.run_name.function_name))) {
        micros_[r.run_name.function_name] = r.GetAdjustedRealTime();
        if (median) medians_.insert(r.run_name.function_name);
      }
    }
  }
  void print_summary() const {
    auto keyed = micros_.find("BM_SaveMessageKeyed");
    auto plain = micros_.find("BM_SaveMessageUnkeyed");
    if (keyed == micros_.end() || plain == micros_.end()) return;
    std::printf("\nmessage save, one transaction each (real time per save, database in %s)\n",
                bench_dir().parent_path().c_str());
    std::printf("  %-10s %12s\n  %-10s %9.1f us\n  %-10s %9.1f us\n  ratio keyed/unkeyed: %.2f (goal <= 1.50)\n",
                "database", "per save", "keyed", keyed->second, "unkeyed", plain->second,
                keyed->second / plain->second);
  }

 private:
  std::map<std::string, double> micros_;
  std::set<std::string> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_summary();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(bench_dir(), ec);
  return 0;
}

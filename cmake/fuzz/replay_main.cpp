// Without libFuzzer, a fuzz target still runs under ctest: every seed file, then a fixed number of
// deterministic mutations of them, so parsers meet truncated, flipped and spliced input on every build.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {
using Bytes = std::vector<uint8_t>;

// The target's return value is ignored: a failure shows as a crash or an abort.
void run(const Bytes& b) { LLVMFuzzerTestOneInput(b.data(), b.size()); }

// A directory adds every regular file beneath it, one seed per file; a file that cannot be opened
// adds an empty seed.
void collect(const std::filesystem::path& p, std::vector<Bytes>& out) {
  namespace fs = std::filesystem;
  if (fs::is_directory(p)) {
    for (const auto& e : fs::recursive_directory_iterator(p))
      if (e.is_regular_file()) collect(e.path(), out);
    return;
  }
  std::ifstream in(p, std::ios::binary);
  out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Applies one to four random edits to a copy of a random seed, or to empty input when there are no
// seeds. The emptiness checks also keep the `%` operations from dividing by zero.
Bytes mutate(const std::vector<Bytes>& seeds, std::mt19937_64& rng) {
  Bytes b = seeds.empty() ? Bytes{} : seeds[rng() % seeds.size()];
  const int steps = 1 + static_cast<int>(rng() % 4);
  for (int s = 0; s < steps; ++s) {
    switch (rng() % 6) {
      case 0:
        if (!b.empty()) b[rng() % b.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
        break;
      case 1:
        // Always shortens: 10 bytes become 0 to 9.
        if (!b.empty()) b.resize(rng() % b.size());
        break;
      case 2:
        b.insert(b.begin() + static_cast<long>(b.empty() ? 0 : rng() % b.size()), static_cast<uint8_t>(rng()));
        break;
      case 3:
        if (!b.empty()) b[rng() % b.size()] = static_cast<uint8_t>(rng());
        break;
      case 4:
        if (!seeds.empty()) {
          const Bytes& o = seeds[rng() % seeds.size()];
          // Splices a tail of some seed onto the end: offset 7 in a 10-byte seed appends its last
          // 3 bytes.
          if (!o.empty()) b.insert(b.end(), o.begin() + static_cast<long>(rng() % o.size()), o.end());
        }
        break;
      default:
        for (int i = 0, n = static_cast<int>(rng() % 16); i < n; ++i) b.push_back(static_cast<uint8_t>(rng()));
    }
  }
  return b;
}
}  // namespace

int main(int argc, char** argv) {
  std::vector<Bytes> seeds;
  for (int i = 1; i < argc; ++i) collect(argv[i], seeds);
  for (const auto& s : seeds) run(s);
  const char* env = std::getenv("ZOLV_FUZZ_ITERATIONS");
  // Setting the variable to 0, or to text that is not a number, replays the seeds alone.
  const long iterations = env ? std::atol(env) : 20000;
  // The fixed seed makes the generator give the same sequence in every run, so a failing mutation
  // can be reached again with the same seeds in the same order.
  std::mt19937_64 rng(0x5a4f4c56u);
  for (long i = 0; i < iterations; ++i) run(mutate(seeds, rng));
  std::printf("replayed %zu seeds and %ld mutations\n", seeds.size(), iterations);
  return 0;
}

// Lets libFuzzer steer GCC-instrumented code: GCC emits __sanitizer_cov_trace_pc at every edge,
// which the link step redirects here (--wrap); each call bumps a counter picked by its return address.
#include <cstddef>
#include <cstdint>

extern "C" void __sanitizer_cov_8bit_counters_init(uint8_t* begin, uint8_t* end);
extern "C" void __sanitizer_cov_pcs_init(const uintptr_t* begin, const uintptr_t* end);

namespace {
constexpr std::size_t kCounters = 1u << 16;
alignas(64) uint8_t counters[kCounters];
uintptr_t pc_table[2 * kCounters];

struct Registration {
  Registration() {
    for (std::size_t i = 0; i < kCounters; ++i) {
      pc_table[2 * i] = i + 1;
      pc_table[2 * i + 1] = 0;
    }
    __sanitizer_cov_8bit_counters_init(counters, counters + kCounters);
    __sanitizer_cov_pcs_init(pc_table, pc_table + 2 * kCounters);
  }
} registration;
}  // namespace

extern "C" void __wrap___sanitizer_cov_trace_pc() {
  auto pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  pc ^= pc >> 12;
  ++counters[pc % kCounters];
}

// GCC also instruments floating-point comparisons, which libFuzzer has no hook for.
extern "C" void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" void __sanitizer_cov_trace_cmpd(double, double) {}

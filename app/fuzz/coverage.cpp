// Coverage for libFuzzer from code built by g++. g++ instruments every basic
// block with a call of __sanitizer_cov_trace_pc, which this libFuzzer no
// longer takes; the fuzz build renames that call to ledora_trace_pc (objcopy)
// and this file counts each block, by its address, into a table of 8-bit
// counters that libFuzzer reads as its coverage. Comparisons reach
// libFuzzer's own hooks directly, except those of floating-point values,
// which it has no use for.
#include <cstddef>
#include <cstdint>

extern "C" {
void __sanitizer_cov_8bit_counters_init(std::uint8_t* start, std::uint8_t* stop);
void __sanitizer_cov_pcs_init(const std::uintptr_t* begin, const std::uintptr_t* end);
}

namespace {

constexpr std::size_t kSlots = std::size_t{1} << 16;
std::uint8_t counters[kSlots];
// libFuzzer wants one {pc, flags} entry per counter; a slot's number serves.
std::uintptr_t pcs[2 * kSlots];

struct Registration {
    Registration() {
        for (std::size_t i = 0; i < kSlots; ++i) pcs[2 * i] = i + 1;
        __sanitizer_cov_8bit_counters_init(counters, counters + kSlots);
        __sanitizer_cov_pcs_init(pcs, pcs + 2 * kSlots);
    }
} registration;

}  // namespace

extern "C" {

__attribute__((no_sanitize_address)) void ledora_trace_pc() {
    auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
    ++counters[(pc ^ (pc >> 15)) % kSlots];
}

void __sanitizer_cov_trace_cmpf(float, float) {}
void __sanitizer_cov_trace_cmpd(double, double) {}
}

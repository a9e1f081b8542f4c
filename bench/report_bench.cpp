// Building the report: the only work tally-send does besides hidapi's.
#include "tally_report.hpp"

#include <benchmark/benchmark.h>

#include <array>

namespace {

// Times a mix of one- and three-character texts.
void make_tally_report_typical(benchmark::State& state)
{
    std::array<char const*, tally_value_count> const texts{"1", "0", "0", "2", "0", "0", "0", "0", "255", "0", "0"};
    for (auto _ : state) {
        // DoNotOptimize keeps the compiler from dropping a report that nothing reads, so the loop
        // times the conversion itself.
        benchmark::DoNotOptimize(make_tally_report(texts));
    }
}
BENCHMARK(make_tally_report_typical);

void make_tally_report_long_texts(benchmark::State& state)
{
    std::array<char const*, tally_value_count> texts{};
    // Leading spaces, a minus sign and more digits than a 64-bit integer can hold, in all eleven
    // slots.
    texts.fill("   -10000000000000000000000000000000000000300");
    for (auto _ : state) {
        benchmark::DoNotOptimize(make_tally_report(texts));
    }
}
BENCHMARK(make_tally_report_long_texts);

} // namespace

BENCHMARK_MAIN();

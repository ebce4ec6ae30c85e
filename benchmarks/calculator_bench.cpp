/*
 * Times the histogram and block-list calculators on identical work, each benchmark template being
 * instantiated once per class. All input comes from one list of pseudo-random block energies,
 * built on first use and then shared. The query benchmarks fill a calculator before their timed
 * loop, so only the query counts, while the add benchmark times the filling itself.
 */
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstddef>
#include <random>
#include <vector>

#include <phonalis/block_list_calculator.hpp>
#include <phonalis/energy.hpp>
#include <phonalis/histogram_calculator.hpp>

namespace {

// One hour of blocks, one every 100 ms.
constexpr std::size_t blocksPerHour = 36000;

// Block energies of a programme whose loudness wanders between -50 and -10 LUFS.
const std::vector<double>& programmeEnergies() {
    static const std::vector<double> energies = [] {
        // The fixed seed gives both calculators the same energies, so their times can be compared.
        std::mt19937_64 random(1770);
        std::uniform_real_distribution<double> loudness(-50.0, -10.0);
        std::vector<double> values(blocksPerHour);
        for (double& value : values) {
            // Inverts loudness = 10 * log10(energy) - 0.691: -10 LUFS becomes about 0.117 and -50
            // LUFS about 0.0000117.
            value = std::pow(10.0, (loudness(random) + 0.691) / 10.0);
        }
        return values;
    }();
    return energies;
}

template <typename Calculator>
Calculator hourOfBlocks() {
    Calculator calculator;
    for (const double energy : programmeEnergies()) {
        // Each energy goes in both as a block and as a short-term block, so one filled calculator
        // serves every query benchmark.
        calculator.addBlock(energy);
        calculator.addShortTermBlock(energy);
    }
    return calculator;
}

template <typename Calculator>
void BM_AddBlock(benchmark::State& state) {
    Calculator calculator;
    // An hour-long sliding window, so the block list reaches its steady state.
    calculator.setMaxHistory(3600000);
    // Fetched before the loop, because the first call generates the whole list.
    const std::vector<double>& energies = programmeEnergies();
    std::size_t i = 0;
    for (auto _ : state) {
        calculator.addBlock(energies[i]);
        // Wraps from index 35999 to 0, so the loop can run for more iterations than there are
        // energies.
        i = i + 1 == energies.size() ? 0 : i + 1;
    }
    benchmark::DoNotOptimize(calculator.blockCountAndSum());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AddBlock<phonalis::HistogramCalculator>);
BENCHMARK(BM_AddBlock<phonalis::BlockListCalculator>);

template <typename Calculator>
void BM_BlockCountAndSum(benchmark::State& state) {
    const Calculator calculator = hourOfBlocks<Calculator>();
    for (auto _ : state) {
        benchmark::DoNotOptimize(calculator.blockCountAndSum());
    }
}
BENCHMARK(BM_BlockCountAndSum<phonalis::HistogramCalculator>);
BENCHMARK(BM_BlockCountAndSum<phonalis::BlockListCalculator>);

template <typename Calculator>
void BM_GatedLoudness(benchmark::State& state) {
    const Calculator calculator = hourOfBlocks<Calculator>();
    const phonalis::CountAndSum all = calculator.blockCountAndSum();
    // The mean block energy times the relative factor, worked out once outside the loop. The
    // division needs a count above zero.
    const double gate = all.sum / static_cast<double>(all.count) * phonalis::relativeGateFactor;
    for (auto _ : state) {
        benchmark::DoNotOptimize(calculator.loudness(gate));
    }
}
BENCHMARK(BM_GatedLoudness<phonalis::HistogramCalculator>);
BENCHMARK(BM_GatedLoudness<phonalis::BlockListCalculator>);

template <typename Calculator>
void BM_UngatedMedian(benchmark::State& state) {
    const Calculator calculator = hourOfBlocks<Calculator>();
    for (auto _ : state) {
        benchmark::DoNotOptimize(calculator.ungatedMedianLoudness());
    }
}
BENCHMARK(BM_UngatedMedian<phonalis::HistogramCalculator>);
BENCHMARK(BM_UngatedMedian<phonalis::BlockListCalculator>);

template <typename Calculator>
void BM_GatedMedian(benchmark::State& state) {
    const Calculator calculator = hourOfBlocks<Calculator>();
    // -30 LUFS as an energy, about 0.00117. It is the middle of the generated range, so roughly
    // half of the blocks lie above it.
    const double gate = std::pow(10.0, (-30.0 + 0.691) / 10.0);
    for (auto _ : state) {
        benchmark::DoNotOptimize(calculator.medianLoudness(gate));
    }
}
BENCHMARK(BM_GatedMedian<phonalis::HistogramCalculator>);
BENCHMARK(BM_GatedMedian<phonalis::BlockListCalculator>);

template <typename Calculator>
void BM_LoudnessRangeOneHour(benchmark::State& state) {
    const Calculator calculator = hourOfBlocks<Calculator>();
    // Holds a plain pointer, so the calculator must outlive the list.
    const std::vector<const Calculator*> calculators = {&calculator};
    for (auto _ : state) {
        benchmark::DoNotOptimize(Calculator::loudnessRangeMultiple(calculators));
    }
    // Computed once more outside the timing, to show the resulting range beside the time.
    state.counters["LU"] = Calculator::loudnessRangeMultiple(calculators);
}
BENCHMARK(BM_LoudnessRangeOneHour<phonalis::HistogramCalculator>)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LoudnessRangeOneHour<phonalis::BlockListCalculator>)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

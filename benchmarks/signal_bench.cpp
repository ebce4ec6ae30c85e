// Cost per sample of the two per-sample kernels of the signal path: the
// K-weighting recursion and the true-peak interpolator.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include <phonalis/interpolator.hpp>
#include <phonalis/k_filter.hpp>

#include "signal/fp_mode_guard.hpp"

namespace {

// One 100 ms block at 48 kHz per iteration.
constexpr std::size_t framesPerRun = 4800;

std::vector<float> interleavedNoise(std::size_t frames, std::size_t channels) {
    std::mt19937 random(1770);
    std::uniform_real_distribution<float> sample(-0.9f, 0.9f);
    std::vector<float> out(frames * channels);
    for (float& v : out) {
        v = sample(random);
    }
    return out;
}

// Channel by channel over interleaved frames, squaring each output, as the
// meter's plain filtering path does.
void BM_KFilterApply(benchmark::State& state) {
    const auto channels = static_cast<std::size_t>(state.range(0));
    const std::vector<float> frames = interleavedNoise(framesPerRun, channels);
    std::vector<double> squares(framesPerRun);
    phonalis::KFilter filter(48000.0, static_cast<std::uint32_t>(channels));
    const phonalis::FpModeGuard flushToZero;
    for (auto _ : state) {
        for (std::size_t c = 0; c < channels; ++c) {
            for (std::size_t j = 0; j < framesPerRun; ++j) {
                const double y = filter.apply(static_cast<double>(frames[j * channels + c]), c);
                squares[j] = y * y;
            }
            benchmark::DoNotOptimize(squares.data());
            benchmark::ClobberMemory();
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(framesPerRun * channels));
}
BENCHMARK(BM_KFilterApply)->ArgName("channels")->Arg(1)->Arg(2)->Arg(6);

// Interleaved float frames, every channel in turn, 49 taps.
void BM_InterpolatorProcess(benchmark::State& state) {
    const auto factor = static_cast<std::uint32_t>(state.range(0));
    const auto channels = static_cast<std::size_t>(state.range(1));
    const std::vector<float> frames = interleavedNoise(framesPerRun, channels);
    phonalis::Interpolator interpolator(49, factor, static_cast<std::uint32_t>(channels));
    const phonalis::FpModeGuard flushToZero;
    for (auto _ : state) {
        for (std::size_t c = 0; c < channels; ++c) {
            interpolator.process(frames.data(), framesPerRun, c);
        }
        benchmark::DoNotOptimize(interpolator.peak());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(framesPerRun * channels));
}
BENCHMARK(BM_InterpolatorProcess)->ArgNames({"factor", "channels"})->Args({4, 1})->Args({4, 2})->Args({2, 1})->Args({2, 2});

}  // namespace

BENCHMARK_MAIN();

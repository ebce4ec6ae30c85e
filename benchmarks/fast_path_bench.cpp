// The signal path against its floor: the bare K-weighting recursion of one
// channel with its state in registers, the longest serial chain per sample.
// The floor is measured first, in the same run; every other figure is also
// given as a ratio to it ("x_floor": time per frame, or per channel-sample for
// the true-peak step, over the floor's time per sample), once per signal path.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <phonalis/phonalis.hpp>

#include "meter/impl.hpp"
#include "signal/fp_mode_guard.hpp"
#include "signal/signal_path.hpp"

namespace {

using phonalis::detail::SignalPath;

constexpr std::size_t block = 4800;  // 100 ms at 48 kHz per addFrames call
constexpr std::size_t blocks = 50;   // 5 s of audio per iteration

double floorSecondsPerSample = 0.0;

std::vector<float> noise(std::size_t samples) {
    std::mt19937 rng(1770);
    std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
    std::vector<float> out(samples);
    for (float& v : out) {
        v = dist(rng);
    }
    return out;
}

// The floor: one channel's recursion, state in locals, each square stored.
__attribute__((noinline)) void recursionChain(const float* in, double* out, std::size_t n,
                                              const phonalis::KFilter& f, phonalis::KFilter::State& s) {
    const double a1 = f.a[1], a2 = f.a[2], a3 = f.a[3], a4 = f.a[4];
    const double b0 = f.b[0], b1 = f.b[1], b2 = f.b[2], b3 = f.b[3], b4 = f.b[4];
    double w0 = s[0], w1 = s[1], w2 = s[2], w3 = s[3], w4 = s[4];
    for (std::size_t j = 0; j < n; ++j) {
        w4 = w3;
        w3 = w2;
        w2 = w1;
        w1 = w0;
        w0 = static_cast<double>(in[j]) - a1 * w1 - a2 * w2 - a3 * w3 - a4 * w4;
        const double y = b0 * w0 + b1 * w1 + b2 * w2 + b3 * w3 + b4 * w4;
        out[j] = y * y;
    }
    s = {w0, w1, w2, w3, w4};
}

double measureFloor() {
    const std::vector<float> in = noise(block * blocks);
    std::vector<double> out(in.size());
    phonalis::KFilter filter(48000.0, 1);
    const phonalis::FpModeGuard flushToZero;
    double best = 1e9;
    for (int run = 0; run < 40; ++run) {
        const auto start = std::chrono::steady_clock::now();
        recursionChain(in.data(), out.data(), in.size(), filter, filter.state[0]);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        best = std::min(best, took.count() / static_cast<double>(in.size()));
        benchmark::DoNotOptimize(out.data());
    }
    return best;
}

// Elapsed time over (units x floor): the ratio to the floor.
benchmark::Counter ratioToFloor(double units) {
    return benchmark::Counter(units * floorSecondsPerSample, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void Floor(benchmark::State& state) {
    const std::vector<float> in = noise(block * blocks);
    std::vector<double> out(in.size());
    phonalis::KFilter filter(48000.0, 1);
    const phonalis::FpModeGuard flushToZero;
    for (auto _ : state) {
        recursionChain(in.data(), out.data(), in.size(), filter, filter.state[0]);
        benchmark::DoNotOptimize(out.data());
    }
    const auto samples = static_cast<double>(state.iterations()) * static_cast<double>(in.size());
    state.counters["x_floor"] = ratioToFloor(samples);
}

// addFrames in the Python module's mode, float interleaved at 48 kHz. Eight
// channels are all measured; the others keep their default roles.
void AddFrames(benchmark::State& state) {
    const auto path = static_cast<SignalPath>(state.range(0));
    const int channels = static_cast<int>(state.range(1));
    if (!phonalis::detail::signalPathAvailable(path)) {
        state.SkipWithError("signal path not available on this CPU");
        return;
    }
    phonalis::detail::setSignalPath(path);
    const std::vector<float> audio = noise(block * blocks * static_cast<std::size_t>(channels));
    phonalis::detail::Meter meter(channels, 48000L, static_cast<phonalis::Mode>(0x45));
    if (channels == 8) {
        auto& impl = phonalis::detail::MeterInternals::impl(meter);
        std::fill(impl.channelMap.begin(), impl.channelMap.end(), phonalis::Channel::Left);
        impl.recalcChannelWeights();
    }
    for (auto _ : state) {
        for (std::size_t b = 0; b < blocks; ++b) {
            meter.addFrames(audio.data() + b * block * static_cast<std::size_t>(channels), block);
        }
        benchmark::ClobberMemory();
    }
    const auto frames = static_cast<double>(state.iterations()) * static_cast<double>(block * blocks);
    state.counters["x_floor"] = ratioToFloor(frames);
    phonalis::detail::setSignalPath(phonalis::detail::bestSignalPath());
}

// The true-peak step at 48 kHz (49 taps, factor 4) or 96 kHz (factor 2): all
// channels of each block through processChannels, or one process call per
// channel as the drivers make them; the ratio is per channel-sample.
void TruePeak(benchmark::State& state) {
    const auto path = static_cast<SignalPath>(state.range(0));
    const auto channels = static_cast<std::size_t>(state.range(1));
    const auto factor = static_cast<std::uint32_t>(state.range(2));
    const bool together = state.range(3) != 0;
    if (!phonalis::detail::signalPathAvailable(path)) {
        state.SkipWithError("signal path not available on this CPU");
        return;
    }
    phonalis::detail::setSignalPath(path);
    const std::vector<float> audio = noise(block * blocks * channels);
    phonalis::Interpolator interpolator(49, factor, static_cast<std::uint32_t>(channels));
    const phonalis::FpModeGuard flushToZero;
    for (auto _ : state) {
        for (std::size_t b = 0; b < blocks; ++b) {
            const float* p = audio.data() + b * block * channels;
            if (together) {
                interpolator.processChannels(p, block, 0, channels);
            } else {
                for (std::size_t c = 0; c < channels; ++c) {
                    interpolator.process(p, block, c);
                }
            }
        }
        benchmark::DoNotOptimize(interpolator.peak());
    }
    const auto samples = static_cast<double>(state.iterations()) * static_cast<double>(block * blocks * channels);
    state.counters["x_floor"] = ratioToFloor(samples);
    phonalis::detail::setSignalPath(phonalis::detail::bestSignalPath());
}

constexpr long plain = static_cast<long>(SignalPath::Plain);
constexpr long sse2 = static_cast<long>(SignalPath::Sse2);
constexpr long avx2 = static_cast<long>(SignalPath::Avx2);

BENCHMARK(Floor)->Unit(benchmark::kMillisecond);
BENCHMARK(AddFrames)
    ->ArgNames({"path", "channels"})
    ->ArgsProduct({{plain, sse2, avx2}, {1, 2, 6, 8}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(TruePeak)
    ->ArgNames({"path", "channels", "factor", "together"})
    ->ArgsProduct({{plain, sse2, avx2}, {1, 2, 6}, {4, 2}, {1}})
    ->Args({sse2, 2, 4, 0})
    ->Args({avx2, 2, 4, 0})
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    floorSecondsPerSample = measureFloor();
    benchmark::Initialize(&argc, argv);
    benchmark::AddCustomContext("floor_ns_per_sample", std::to_string(floorSecondsPerSample * 1e9));
    benchmark::AddCustomContext("signal_paths", "0 plain, 1 SSE2, 2 AVX2");
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

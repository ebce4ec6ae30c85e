// addFrames throughput: float interleaved at 48000 Hz, fed in 4800-frame
// blocks, for the Python module's mode (0x45), all loudness measurements with
// sample peaks (0x1F) and with true peaks (0x3F).

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include <phonalis/phonalis.hpp>

namespace {

void addFrames(benchmark::State& state) {
    const int channels = static_cast<int>(state.range(0));
    const auto mode = static_cast<phonalis::Mode>(state.range(1));
    constexpr std::size_t block = 4800;
    constexpr std::size_t blocks = 100;  // 10 s of audio
    std::vector<float> audio(block * blocks * static_cast<std::size_t>(channels));
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
    for (auto& v : audio) {
        v = dist(rng);
    }
    phonalis::detail::Meter meter(channels, 48000L, mode);
    for (auto _ : state) {
        for (std::size_t b = 0; b < blocks; ++b) {
            meter.addFrames(audio.data() + b * block * static_cast<std::size_t>(channels), block);
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * block * blocks));
    state.counters["frames/s"] = benchmark::Counter(static_cast<double>(state.iterations() * block * blocks),
                                                    benchmark::Counter::kIsRate);
}

BENCHMARK(addFrames)
    ->ArgNames({"channels", "mode"})
    ->ArgsProduct({{1, 2, 6}, {0x45, 0x1F, 0x3F}})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

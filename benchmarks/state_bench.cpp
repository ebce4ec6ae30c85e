// Measurement states: their size in bytes for a minute of stereo in both
// calculator kinds, and the cost of writing, reading and merging them,
// up to merging 100 000 histogram states (a catalogue).
//
// The 100 000 states are drawn from a pool of 256 distinct one-minute
// programmes (the merge reads every state's counts all the same); the tree
// reduction merges pairs level by level, as a cluster's tree aggregate does,
// and the byte variant reads each state from its bytes first.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include <phonalis/meter.hpp>
#include <phonalis/meter_state.hpp>

namespace {

using phonalis::Meter;
using phonalis::MeterState;
using phonalis::Mode;

constexpr long rate = 48000;
constexpr std::size_t catalogue = 100000;
constexpr std::size_t pool = 256;

// A minute of stereo noise whose level wanders over some 30 dB, as programme
// material does.
std::vector<float> minute(unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> sample(-1.0f, 1.0f);
    const std::size_t frames = 60 * rate;
    std::vector<float> out(frames * 2);
    for (std::size_t j = 0; j < frames; ++j) {
        const double t = static_cast<double>(j) / rate;
        const auto gain = static_cast<float>(std::pow(10.0, (-15.0 * (1.0 + std::sin(0.3 * t + seed))) / 20.0) * 0.5);
        out[2 * j] = sample(random) * gain;
        out[2 * j + 1] = sample(random) * gain * 0.7f;
    }
    return out;
}

MeterState stateOf(const std::vector<float>& audio, bool histogram) {
    Mode mode = Mode::Shortterm | Mode::Global | Mode::Range | Mode::TruePeak;
    if (histogram) {
        mode = mode | Mode::Histogram;
    }
    Meter m(2, rate, mode);
    m.addFrames(audio.data(), audio.size() / 2);
    return MeterState::fromMeter(m, audio.size() / 2);
}

const std::vector<MeterState>& histogramPool() {
    static const std::vector<MeterState> states = [] {
        std::vector<MeterState> out;
        for (unsigned i = 0; i < pool; ++i) {
            out.push_back(stateOf(minute(i), true));
        }
        return out;
    }();
    return states;
}

void StateSize(benchmark::State& st) {
    const bool histogram = st.range(0) != 0;
    const auto audio = minute(7);
    const MeterState s = stateOf(audio, histogram);
    std::size_t bytes = 0;
    for (auto _ : st) {
        bytes = s.toBytes().size();
        benchmark::DoNotOptimize(bytes);
    }
    st.counters["bytes"] = static_cast<double>(bytes);
    st.SetLabel(histogram ? "histogram, 60 s stereo" : "block list, 60 s stereo");
}
BENCHMARK(StateSize)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

void ReadState(benchmark::State& st) {
    const bool histogram = st.range(0) != 0;
    const std::vector<std::uint8_t> bytes = stateOf(minute(7), histogram).toBytes();
    for (auto _ : st) {
        benchmark::DoNotOptimize(MeterState::fromBytes(bytes));
    }
    st.SetLabel(histogram ? "histogram" : "block list");
}
BENCHMARK(ReadState)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

// One call over the whole list.
void MergeHistogramStates(benchmark::State& st) {
    const auto& states = histogramPool();
    std::vector<const MeterState*> list(catalogue);
    for (std::size_t i = 0; i < catalogue; ++i) {
        list[i] = &states[i % pool];
    }
    for (auto _ : st) {
        benchmark::DoNotOptimize(phonalis::mergeStates(list));
    }
    st.SetItemsProcessed(static_cast<std::int64_t>(st.iterations() * catalogue));
}
BENCHMARK(MergeHistogramStates)->Unit(benchmark::kMillisecond);

// Pairs merged level by level until one state is left.
void TreeReduceHistogramStates(benchmark::State& st) {
    const auto& states = histogramPool();
    for (auto _ : st) {
        std::vector<MeterState> level;
        level.reserve(catalogue / 2 + 1);
        for (std::size_t i = 0; i + 1 < catalogue; i += 2) {
            level.push_back(phonalis::mergeStates(std::vector<const MeterState*>{&states[i % pool], &states[(i + 1) % pool]}));
        }
        while (level.size() > 1) {
            std::vector<MeterState> next;
            next.reserve(level.size() / 2 + 1);
            for (std::size_t i = 0; i + 1 < level.size(); i += 2) {
                next.push_back(phonalis::mergeStates(std::vector<const MeterState*>{&level[i], &level[i + 1]}));
            }
            if (level.size() % 2 == 1) {
                next.push_back(level.back());
            }
            level = std::move(next);
        }
        benchmark::DoNotOptimize(level.front().integrated());
    }
    st.SetItemsProcessed(static_cast<std::int64_t>(st.iterations() * catalogue));
}
BENCHMARK(TreeReduceHistogramStates)->Unit(benchmark::kMillisecond);

// Each state read from its bytes, then merged in batches of 1000 and the
// batches merged.
void ReadAndMergeHistogramBytes(benchmark::State& st) {
    std::vector<std::vector<std::uint8_t>> bytes;
    for (const MeterState& s : histogramPool()) {
        bytes.push_back(s.toBytes());
    }
    for (auto _ : st) {
        std::vector<MeterState> batches;
        std::vector<MeterState> batch;
        batch.reserve(1000);
        for (std::size_t i = 0; i < catalogue; ++i) {
            batch.push_back(MeterState::fromBytes(bytes[i % pool]));
            if (batch.size() == 1000) {
                batches.push_back(phonalis::mergeStates(batch));
                batch.clear();
            }
        }
        benchmark::DoNotOptimize(phonalis::mergeStates(batches).integrated());
    }
    st.SetItemsProcessed(static_cast<std::int64_t>(st.iterations() * catalogue));
}
BENCHMARK(ReadAndMergeHistogramBytes)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// The signal path against its floor: the bare K-weighting recursion of one
// channel with its state in registers, the longest serial chain per sample.
//
// Every iteration of every case runs the case's work and then one floor pass,
// each timed on its own, so a case and its floor always see the same machine;
// "x_floor" is the case's time per frame (per channel-sample for the true-peak
// step) over the floor's time per sample in the same iteration, the median
// over a repetition's iterations. The cases run as
// repetitions in random order (Google Benchmark's random interleaving), and
// the summary at the end gives, per case, the median of the repetitions'
// ratios and their spread (smallest and largest).
//
// --load=N starts N other processes that feed six-channel meters without end
// while the cases run, so that the figures of a loaded machine can be taken
// in the same way as those of a quiet one.

#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <phonalis/phonalis.hpp>

#include "floor_pass.hpp"
#include "meter/impl.hpp"
#include "signal/fp_mode_guard.hpp"
#include "signal/signal_path_hook.hpp"

namespace {

using phonalis::detail::SignalPath;
using Clock = std::chrono::steady_clock;

constexpr std::size_t rate = 48000;
constexpr std::size_t shortCall = 4800;        // 100 ms per addFrames call
constexpr std::size_t programme = 10 * rate;   // 10 s of audio per iteration of AddFrames
constexpr std::size_t truePeakFrames = 5 * rate;  // 5 s per iteration of TruePeak

using phonalis::bench::FloorPass;
using phonalis::bench::noise;
constexpr std::size_t floorSamples = FloorPass::samples;

FloorPass& floorPass() {
    static FloorPass pass;
    return pass;
}

// Runs work() per iteration, then a floor pass; reports the work's time and,
// as x_floor, the median over the iterations of its time per unit over the
// floor's time per sample in the same iteration (an iteration that another
// process interrupts then counts once, whichever half it hit).
template <typename Work>
void timedAgainstFloor(benchmark::State& state, double unitsPerIteration, Work&& work) {
    FloorPass& floor = floorPass();
    std::vector<double> ratios;
    ratios.reserve(1 << 16);
    for (auto _ : state) {
        const auto start = Clock::now();
        work();
        const double took = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(took);
        const double floorSeconds = floor.seconds();
        ratios.push_back((took / unitsPerIteration) / (floorSeconds / static_cast<double>(floorSamples)));
    }
    if (!ratios.empty()) {
        std::nth_element(ratios.begin(), ratios.begin() + ratios.size() / 2, ratios.end());
        state.counters["x_floor"] = ratios[ratios.size() / 2];
    }
}

bool usePath(benchmark::State& state, SignalPath path) {
    if (!phonalis::detail::signalPathAvailable(path)) {
        state.SkipWithError("signal path not available on this CPU");
        return false;
    }
    phonalis::detail::setSignalPath(path);
    return true;
}

// A meter in the Python module's mode, float interleaved at 48 kHz. Eight
// channels are all measured; the others keep their default roles (six: the
// LFE is left out).
phonalis::detail::Meter moduleMeter(int channels) {
    phonalis::detail::Meter meter(channels, static_cast<long>(rate), static_cast<phonalis::Mode>(0x45));
    if (channels == 8) {
        auto& impl = phonalis::detail::MeterInternals::impl(meter);
        std::fill(impl.channelMap.begin(), impl.channelMap.end(), phonalis::Channel::Left);
        impl.recalcChannelWeights();
    }
    return meter;
}

// addFrames over 10 s of audio in calls of `call` frames.
void AddFrames(benchmark::State& state) {
    const auto path = static_cast<SignalPath>(state.range(0));
    const int channels = static_cast<int>(state.range(1));
    const auto call = static_cast<std::size_t>(state.range(2));
    if (!usePath(state, path)) {
        return;
    }
    const std::vector<float> audio = noise(programme * static_cast<std::size_t>(channels));
    phonalis::detail::Meter meter = moduleMeter(channels);
    timedAgainstFloor(state, static_cast<double>(programme), [&] {
        for (std::size_t f = 0; f < programme; f += call) {
            meter.addFrames(audio.data() + f * static_cast<std::size_t>(channels), std::min(call, programme - f));
        }
        benchmark::ClobberMemory();
    });
    phonalis::detail::setSignalPath(phonalis::detail::bestSignalPath());
}

// The true-peak step at 48 kHz (49 taps, factor 4) or 96 kHz (factor 2) over
// 5 s in 100 ms calls: all channels of each call through processChannels, or
// one process call per channel as the multi-threaded driver makes them.
void TruePeak(benchmark::State& state) {
    const auto path = static_cast<SignalPath>(state.range(0));
    const auto channels = static_cast<std::size_t>(state.range(1));
    const auto factor = static_cast<std::uint32_t>(state.range(2));
    const bool together = state.range(3) != 0;
    if (!usePath(state, path)) {
        return;
    }
    const std::vector<float> audio = noise(truePeakFrames * channels);
    phonalis::Interpolator interpolator(49, factor, static_cast<std::uint32_t>(channels));
    const phonalis::FpModeGuard flushToZero;
    timedAgainstFloor(state, static_cast<double>(truePeakFrames * channels), [&] {
        for (std::size_t f = 0; f < truePeakFrames; f += shortCall) {
            const float* p = audio.data() + f * channels;
            if (together) {
                interpolator.processChannels(p, shortCall, 0, channels);
            } else {
                for (std::size_t c = 0; c < channels; ++c) {
                    interpolator.process(p, shortCall, c);
                }
            }
        }
        benchmark::DoNotOptimize(interpolator.peak());
    });
    phonalis::detail::setSignalPath(phonalis::detail::bestSignalPath());
}

double smallest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
double largest(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

constexpr long plain = static_cast<long>(SignalPath::Plain);
constexpr long sse2 = static_cast<long>(SignalPath::Sse2);
constexpr long avx2 = static_cast<long>(SignalPath::Avx2);

BENCHMARK(AddFrames)
    ->ArgNames({"path", "channels", "call"})
    ->ArgsProduct({{plain, sse2, avx2}, {1, 2, 6, 8}, {static_cast<long>(shortCall), static_cast<long>(programme)}})
    ->UseManualTime()
    ->ComputeStatistics("min", smallest)
    ->ComputeStatistics("max", largest)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(TruePeak)
    ->ArgNames({"path", "channels", "factor", "together"})
    ->ArgsProduct({{plain, sse2, avx2}, {1, 2, 4, 6, 8}, {4, 2}, {1}})
    ->Args({sse2, 2, 4, 0})
    ->Args({avx2, 2, 4, 0})
    ->Args({sse2, 2, 2, 0})
    ->Args({avx2, 2, 2, 0})
    ->UseManualTime()
    ->ComputeStatistics("min", smallest)
    ->ComputeStatistics("max", largest)
    ->Unit(benchmark::kMillisecond);

// The console report, and at the end one line per case: the median ratio to
// the floor over the repetitions, with the smallest and the largest.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            if (r.run_type != Run::RT_Aggregate || r.error_occurred) {
                continue;
            }
            const auto it = r.counters.find("x_floor");
            if (it == r.counters.end()) {
                continue;
            }
            Row& row = rows_[r.run_name.str()];
            row.repetitions = r.repetitions;
            if (r.aggregate_name == "median") {
                row.median = it->second.value;
            } else if (r.aggregate_name == "min") {
                row.min = it->second.value;
            } else if (r.aggregate_name == "max") {
                row.max = it->second.value;
            }
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\nratio to the floor: median [smallest, largest] of the repetitions\n");
        for (const auto& [name, row] : rows_) {
            std::printf("%-58s %6.3f  [%6.3f, %6.3f]  n=%lld\n", name.c_str(), row.median, row.min, row.max,
                        static_cast<long long>(row.repetitions));
        }
    }

private:
    struct Row {
        double median = 0.0, min = 0.0, max = 0.0;
        std::int64_t repetitions = 0;
    };
    std::map<std::string, Row> rows_;
};

// A busy neighbour: six-channel meters fed whole 10 s calls until killed.
[[noreturn]] void loadForever() {
    const std::vector<float> audio = noise(programme * 6, 7);
    phonalis::detail::Meter meter = moduleMeter(6);
    for (;;) {
        meter.addFrames(audio.data(), programme);
        benchmark::ClobberMemory();
    }
}

std::vector<pid_t> startLoad(int processes) {
    std::vector<pid_t> children;
    for (int i = 0; i < processes; ++i) {
        const pid_t pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            loadForever();
        }
        if (pid > 0) {
            children.push_back(pid);
        }
    }
    return children;
}

void stopLoad(const std::vector<pid_t>& children) {
    for (pid_t pid : children) {
        kill(pid, SIGTERM);
    }
    for (pid_t pid : children) {
        waitpid(pid, nullptr, 0);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Defaults that the command line can override (later flags win).
    std::vector<char*> args{argv[0]};
    std::string defaults[] = {"--benchmark_repetitions=7", "--benchmark_enable_random_interleaving=true",
                              "--benchmark_report_aggregates_only=true", "--benchmark_min_time=0.1"};
    for (std::string& d : defaults) {
        args.push_back(d.data());
    }
    int load = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--load=", 7) == 0) {
            load = std::atoi(argv[i] + 7);
        } else {
            args.push_back(argv[i]);
        }
    }
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) {
        return 1;
    }
    benchmark::AddCustomContext("signal_paths", "0 plain, 1 SSE2, 2 AVX2");
    benchmark::AddCustomContext("load_processes", std::to_string(load));
    floorPass();
    const std::vector<pid_t> children = startLoad(load);
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    stopLoad(children);
    benchmark::Shutdown();
    return 0;
}

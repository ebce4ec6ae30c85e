// addFramesMT against addFrames for a true-peak meter (mode 0x3F) at 48000 Hz,
// with the loudness step alone (mode 0x05 through addFrames) as the floor that
// the multi-threaded path cannot go below: the loudness step stays one task.
// All figures are wall-clock frames per second; the table after the run gives
// the ratios per configuration. Unless told otherwise on the command line,
// each benchmark runs in several repetitions, shuffled among the others so
// that slow phases of a shared machine spread over all of them, and the table
// takes the medians. A last run feeds a meter at the pace of a live stream
// and reports the processor time that the call and the pool's watching cost.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "phonalis/meter.hpp"

namespace {

using phonalis::Mode;
using phonalis::detail::Meter;

constexpr long kRate = 48000;
constexpr std::size_t kSignalFrames = 48000;

enum class Variant { Multi, Single, LoudnessOnly };

const char* variantName(Variant v) {
    switch (v) {
        case Variant::Multi: return "addFramesMT_0x3F";
        case Variant::Single: return "addFrames_0x3F";
        default: return "addFrames_0x05";
    }
}

std::vector<float> makeSignal(unsigned channels) {
    std::vector<float> s(kSignalFrames * channels);
    std::uint32_t state = 12345;
    for (auto& x : s) {
        state = state * 1664525u + 1013904223u;
        x = static_cast<float>(static_cast<double>(state >> 8) * 0x1.0p-24 - 0.5) * 0.5f;
    }
    return s;
}

void runIngestion(benchmark::State& state, Variant variant, unsigned channels, std::size_t block) {
    const std::vector<float> signal = makeSignal(channels);
    const Mode mode = variant == Variant::LoudnessOnly ? Mode::Global : static_cast<Mode>(0x3F);
    Meter meter(static_cast<int>(channels), kRate, mode);
    auto feed = [&](std::size_t offset) {
        const phonalis::FrameData data{static_cast<const float*>(signal.data() + offset * channels)};
        if (variant == Variant::Multi) {
            meter.addFramesMT(data, block);
        } else {
            meter.addFrames(data, block);
        }
    };
    feed(0);  // creates the pool outside the timed loop
    std::size_t offset = 0;
    for (auto _ : state) {
        offset = (offset + block) % kSignalFrames;
        feed(offset);
    }
    benchmark::DoNotOptimize(meter.loudnessGlobal());
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * block));
}

// Several 6-channel meters at once, each fed by its own thread with
// addFramesMT: their pools share the machine, and idle workers that watch
// for work must leave the cores to the busy ones. Frames per second are the
// sum over all meters.
void severalMeters(benchmark::State& state, unsigned meters, std::size_t block) {
    constexpr unsigned channels = 6;
    constexpr int callsPerThread = 20;
    const std::vector<float> signal = makeSignal(channels);
    std::vector<Meter> pool;
    for (unsigned m = 0; m < meters; ++m) {
        pool.emplace_back(static_cast<int>(channels), kRate, static_cast<Mode>(0x3F));
    }
    auto feed = [&](Meter& meter, int calls) {
        for (int i = 0; i < calls; ++i) {
            const std::size_t offset = (static_cast<std::size_t>(i) * block) % kSignalFrames;
            meter.addFramesMT(phonalis::FrameData{static_cast<const float*>(signal.data() + offset * channels)},
                              block);
        }
    };
    for (Meter& meter : pool) {
        feed(meter, 1);  // creates the pools outside the timed loop
    }
    for (auto _ : state) {
        std::vector<std::thread> threads;
        for (Meter& meter : pool) {
            threads.emplace_back([&feed, &meter] { feed(meter, callsPerThread); });
        }
        for (std::thread& t : threads) {
            t.join();
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * meters * callsPerThread * block));
}

double processSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// A 6-channel true-peak meter fed one block every `gapMs` milliseconds, as a
// live stream is: processor time of the whole process per call, the call
// itself and whatever the pool's threads spend watching and sleeping after it.
void pacedMeter(benchmark::State& state, bool multi, std::size_t block, int gapMs) {
    constexpr unsigned channels = 6;
    const std::vector<float> signal = makeSignal(channels);
    Meter meter(static_cast<int>(channels), kRate, static_cast<Mode>(0x3F));
    auto feed = [&](std::size_t offset) {
        const phonalis::FrameData data{static_cast<const float*>(signal.data() + offset * channels)};
        if (multi) {
            meter.addFramesMT(data, block);
        } else {
            meter.addFrames(data, block);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(gapMs));
    };
    feed(0);  // creates the pool outside the measured calls
    const double start = processSeconds();
    std::size_t offset = 0;
    for (auto _ : state) {
        offset = (offset + block) % kSignalFrames;
        feed(offset);
    }
    state.counters["cpu_us_per_call"] = 1e6 * (processSeconds() - start) / static_cast<double>(state.iterations());
}

using Key = std::tuple<unsigned, std::size_t>;

// Prints the usual console table and keeps frames per second by configuration.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter() : ConsoleReporter(OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.error_occurred || (run.run_type != Run::RT_Iteration && !median)) {
                continue;
            }
            const auto it = names.find(run.run_name.function_name);
            if (it != names.end() && run.counters.count("items_per_second") != 0 &&
                (median || !medians.count(it->second))) {
                fps[it->second] = run.counters.at("items_per_second").value;
                if (median) {
                    medians.insert(it->second);
                }
            }
        }
    }

    std::map<std::string, std::tuple<Variant, unsigned, std::size_t>> names;
    std::map<std::tuple<Variant, unsigned, std::size_t>, double> fps;
    std::set<std::tuple<Variant, unsigned, std::size_t>> medians;
};

}  // namespace

int main(int argc, char** argv) {
    const unsigned cores = std::thread::hardware_concurrency();
    benchmark::AddCustomContext("hardware_concurrency", std::to_string(cores));
    RatioReporter reporter;
    const std::vector<unsigned> channelCounts = {2, 6, 8};
    const std::vector<std::size_t> blocks = {4800, 48000};
    for (Variant v : {Variant::Multi, Variant::Single, Variant::LoudnessOnly}) {
        for (unsigned ch : channelCounts) {
            for (std::size_t block : blocks) {
                std::string name = std::string(variantName(v)) + "/ch:" + std::to_string(ch) +
                                   "/block:" + std::to_string(block);
                reporter.names[name] = {v, ch, block};
                benchmark::RegisterBenchmark(name.c_str(), runIngestion, v, ch, block)->UseRealTime();
            }
        }
    }
    for (unsigned meters : {4u, 8u}) {
        for (std::size_t block : blocks) {
            const std::string name =
                "severalMeters_addFramesMT_0x3F/ch:6/meters:" + std::to_string(meters) + "/block:" + std::to_string(block);
            benchmark::RegisterBenchmark(name.c_str(), severalMeters, meters, block)->UseRealTime();
        }
    }
    for (bool multi : {true, false}) {
        for (std::size_t block : blocks) {
            const std::string name = std::string(multi ? "pacedMeter_addFramesMT_0x3F" : "pacedMeter_addFrames_0x3F") +
                                     "/ch:6/gap_ms:10/block:" + std::to_string(block);
            benchmark::RegisterBenchmark(name.c_str(), pacedMeter, multi, block, 10)
                ->UseRealTime()
                ->Iterations(40)
                ->Repetitions(3);
        }
    }
    // Defaults first, so that the same flags given on the command line win.
    std::vector<char*> args = {argv[0]};
    char repetitions[] = "--benchmark_repetitions=7";
    char interleaving[] = "--benchmark_enable_random_interleaving=true";
    char aggregates[] = "--benchmark_report_aggregates_only=true";
    args.insert(args.end(), {repetitions, interleaving, aggregates});
    args.insert(args.end(), argv + 1, argv + argc);
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    benchmark::RunSpecifiedBenchmarks(&reporter);

    std::printf("\nhardware_concurrency: %u\n", cores);
    std::printf("%-4s %-7s %14s %14s %14s %10s %12s %12s\n", "ch", "block", "MT 0x3F fr/s", "ST 0x3F fr/s",
                "ST 0x05 fr/s", "MT/ST", "MT/loudness", "MT/ST bound");
    for (unsigned ch : channelCounts) {
        for (std::size_t block : blocks) {
            const auto get = [&](Variant v) {
                const auto it = reporter.fps.find({v, ch, block});
                return it == reporter.fps.end() ? 0.0 : it->second;
            };
            const double mt = get(Variant::Multi);
            const double st = get(Variant::Single);
            const double loud = get(Variant::LoudnessOnly);
            if (mt == 0.0 || st == 0.0 || loud == 0.0) {
                continue;  // filtered out on the command line
            }
            // MT/ST: speed-up over addFrames. MT/loudness: time of addFramesMT
            // relative to the loudness step alone (1.0 is the floor). The
            // bound: the speed-up addFramesMT would have if it took no longer
            // than the loudness step alone.
            std::printf("%-4u %-7zu %14.4g %14.4g %14.4g %9.2fx %11.2fx %11.2fx\n", ch, block, mt, st, loud,
                        mt / st, loud / mt, loud / st);
        }
    }
    benchmark::Shutdown();
    return 0;
}

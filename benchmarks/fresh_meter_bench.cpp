// Multichannel addFrames with a fresh meter for every repetition, as
// applications build one per programme, against the one-channel floor (the
// bare K-weighting recursion, as in fast_path_bench.cpp).
//
// A repetition builds the case's meter anew, feeds it 10 s of 48 kHz noise
// (mode 0x45, float interleaved) in 100 ms calls or in one call, and then
// runs one floor pass; its figure is the time per frame over the floor's time
// per sample. The cases take turns in a shuffled order in every round, so
// that each sees the same machine, and the summary gives per case the median
// repetition with the smallest and largest in brackets. Each run is a new
// process with its own heap, which is what differs from run to run: run it
// several times.
//
//   fresh_meter_bench [--rounds=N] [--placement] [--keep=N] [--load=N]
//
// --placement prints, for every repetition, where the meter's rings start
// (address modulo 4 KiB, in bytes) beside its figure. --keep=N keeps the
// last N meters alive (0 by default: each is freed before the next is built),
// which changes what the allocator hands out next. --load=N runs N other
// processes feeding six-channel meters without end beside it.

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
#include <deque>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <phonalis/phonalis.hpp>

#include "floor_pass.hpp"
#include "meter/impl.hpp"

namespace {

using phonalis::bench::FloorPass;
using phonalis::bench::noise;
using Clock = std::chrono::steady_clock;

constexpr std::size_t rate = 48000;
constexpr std::size_t programme = 10 * rate;

struct Case {
    int channels;
    std::size_t call;
    std::vector<double> ratios;
};

std::unique_ptr<phonalis::detail::Meter> freshMeter(int channels) {
    auto meter = std::make_unique<phonalis::detail::Meter>(channels, static_cast<long>(rate),
                                                           static_cast<phonalis::Mode>(0x45));
    if (channels == 8) {
        auto& impl = phonalis::detail::MeterInternals::impl(*meter);
        std::fill(impl.channelMap.begin(), impl.channelMap.end(), phonalis::Channel::Left);
        impl.recalcChannelWeights();
    }
    return meter;
}

std::string placement(const phonalis::detail::Meter& meter) {
    const auto& impl = phonalis::detail::MeterInternals::impl(meter);
    std::string s;
    for (std::size_t c = 0; c < impl.audioData.size(); ++c) {
        const auto address = reinterpret_cast<std::uintptr_t>(impl.audioData[c].data());
        s += (c == 0 ? "" : " ") + std::to_string(address % 4096);
    }
    return s;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

[[noreturn]] void loadForever() {
    const std::vector<float> audio = noise(programme * 6, 7);
    auto meter = freshMeter(6);
    for (;;) {
        meter->addFrames(audio.data(), programme);
    }
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 15;
    int load = 0;
    std::size_t keep = 0;
    bool showPlacement = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--rounds=", 9) == 0) {
            rounds = std::max(1, std::atoi(argv[i] + 9));
        } else if (std::strncmp(argv[i], "--load=", 7) == 0) {
            load = std::atoi(argv[i] + 7);
        } else if (std::strncmp(argv[i], "--keep=", 7) == 0) {
            keep = static_cast<std::size_t>(std::max(0, std::atoi(argv[i] + 7)));
        } else if (std::strcmp(argv[i], "--placement") == 0) {
            showPlacement = true;
        } else {
            std::fprintf(stderr, "usage: %s [--rounds=N] [--placement] [--keep=N] [--load=N]\n", argv[0]);
            return 2;
        }
    }
    std::vector<pid_t> children;
    for (int i = 0; i < load; ++i) {
        const pid_t pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            loadForever();
        }
        if (pid > 0) {
            children.push_back(pid);
        }
    }

    std::vector<Case> cases;
    for (const int channels : {1, 2, 6, 8}) {
        for (const std::size_t call : {std::size_t{4800}, programme}) {
            cases.push_back({channels, call, {}});
        }
    }
    const std::vector<float> audio = noise(programme * 8);
    FloorPass floor;
    std::deque<std::unique_ptr<phonalis::detail::Meter>> kept;
    std::mt19937 shuffle(static_cast<unsigned>(getpid()));
    std::vector<std::size_t> order(cases.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        order[i] = i;
    }
    for (int round = 0; round < rounds; ++round) {
        std::shuffle(order.begin(), order.end(), shuffle);
        for (const std::size_t index : order) {
            Case& c = cases[index];
            auto meter = freshMeter(c.channels);
            const auto start = Clock::now();
            for (std::size_t f = 0; f < programme; f += c.call) {
                meter->addFrames(audio.data() + f * static_cast<std::size_t>(c.channels),
                                 std::min(c.call, programme - f));
            }
            const double took = std::chrono::duration<double>(Clock::now() - start).count();
            const double floorSeconds = floor.seconds();
            const double ratio = (took / static_cast<double>(programme)) /
                                 (floorSeconds / static_cast<double>(FloorPass::samples));
            c.ratios.push_back(ratio);
            if (showPlacement) {
                std::printf("%d ch %6zu frames/call  %.3f  rings at %s\n", c.channels, c.call, ratio,
                            placement(*meter).c_str());
            }
            if (keep > 0) {
                kept.push_back(std::move(meter));
                if (kept.size() > keep) {
                    kept.pop_front();
                }
            }
        }
    }
    for (pid_t pid : children) {
        kill(pid, SIGTERM);
    }
    for (pid_t pid : children) {
        waitpid(pid, nullptr, 0);
    }
    std::printf("fresh meter per repetition, mode 0x45, %zu Hz, 10 s; ratio to the floor, median [smallest, "
                "largest] of %d\n",
                rate, rounds);
    for (const Case& c : cases) {
        std::printf("%d channels, %6zu frames per call  %6.3f  [%6.3f, %6.3f]\n", c.channels, c.call,
                    median(c.ratios), *std::min_element(c.ratios.begin(), c.ratios.end()),
                    *std::max_element(c.ratios.begin(), c.ratios.end()));
    }
    return 0;
}

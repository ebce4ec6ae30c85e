// The programme measurement against the meter it is built on: 600 s at 48 kHz,
// stereo and 5.1, true peak on (mode 0x3F), both fed the same 16384-frame
// blocks. What the programme adds (maxima over every window position, curves)
// is the ratio of the two times. Two signals: noise whose level changes every
// few hundred milliseconds (programme-like), and a steady tone, for which
// every window is as loud as the loudest and the frame-by-frame walk runs in
// every slice (the worst case).

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <random>
#include <vector>

#include <phonalis/phonalis.hpp>

namespace {

constexpr long rate = 48000;
constexpr std::size_t block = 16384;
constexpr std::size_t pieceSeconds = 60;  // one minute of audio, fed ten times
constexpr int repeats = 10;
constexpr int rounds = 21;

std::vector<float> programmeLike(int channels) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> length(0.05, 0.8);
    std::uniform_real_distribution<double> level(-40.0, -6.0);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    const std::size_t total = pieceSeconds * rate * static_cast<std::size_t>(channels);
    std::vector<float> out;
    out.reserve(total);
    while (out.size() < total) {
        const auto frames = static_cast<std::size_t>(length(rng) * rate);
        const auto gain = static_cast<float>(std::pow(10.0, level(rng) / 20.0));
        for (std::size_t f = 0; f < frames * static_cast<std::size_t>(channels) && out.size() < total; ++f) {
            out.push_back(gain * unit(rng));
        }
    }
    return out;
}

std::vector<float> steadyTone(int channels) {
    const std::size_t frames = pieceSeconds * rate;
    std::vector<float> out(frames * static_cast<std::size_t>(channels));
    for (std::size_t j = 0; j < frames; ++j) {
        const auto v = static_cast<float>(0.1 * std::sin(2.0 * 3.141592653589793 * 997.0 * static_cast<double>(j) / rate));
        for (int c = 0; c < channels; ++c) {
            out[j * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)] = v;
        }
    }
    return out;
}

// The calling thread's CPU time where it does all the work, so that other
// load on the machine counts as little as possible; wall time with the pool.
double now(bool wall) {
    if (wall) {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    }
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

template <typename Feed>
double seconds(bool wall, Feed&& feed) {
    const double start = now(wall);
    feed();
    return now(wall) - start;
}

template <typename M>
void feedAll(M& m, const std::vector<float>& audio, int channels) {
    const std::size_t frames = audio.size() / static_cast<std::size_t>(channels);
    for (int r = 0; r < repeats; ++r) {
        for (std::size_t at = 0; at < frames; at += block) {
            const std::size_t n = std::min(block, frames - at);
            m.addFrames(audio.data() + at * static_cast<std::size_t>(channels), n);
        }
    }
}

template <typename M>
void feedAllMT(M& m, const std::vector<float>& audio, int channels) {
    const std::size_t frames = audio.size() / static_cast<std::size_t>(channels);
    for (int r = 0; r < repeats; ++r) {
        for (std::size_t at = 0; at < frames; at += block) {
            const std::size_t n = std::min(block, frames - at);
            m.addFramesMT(audio.data() + at * static_cast<std::size_t>(channels), n);
        }
    }
}

void compare(const char* signal, const std::vector<float>& audio, int channels, bool curves, bool multithreaded) {
    phonalis::ProgrammeOptions options;
    options.curves = curves;
    options.multithreaded = multithreaded;
    const phonalis::Mode mode = phonalis::ProgrammeMeter::modeFor(options);
    double meterBest = 1e300;
    double programmeBest = 1e300;
    double maxMomentary = 0.0;
    for (int round = 0; round < rounds; ++round) {
        meterBest = std::min(meterBest, seconds(multithreaded, [&] {
            phonalis::Meter m(channels, rate, mode);
            if (multithreaded) {
                feedAllMT(m, audio, channels);
            } else {
                feedAll(m, audio, channels);
            }
        }));
        programmeBest = std::min(programmeBest, seconds(multithreaded, [&] {
            phonalis::ProgrammeMeter p(channels, rate, options);
            feedAll(p, audio, channels);
            maxMomentary = p.result().maxMomentaryLufs;
        }));
    }
    std::printf("%-16s %d ch  curves %-3s  %-6s  meter %8.1f ms  programme %8.1f ms  ratio %.4f  (max M %.2f)\n",
                signal, channels, curves ? "on" : "off", multithreaded ? "pool" : "single", meterBest * 1e3,
                programmeBest * 1e3, programmeBest / meterBest, maxMomentary);
}

}  // namespace

int main() {
    std::printf("600 s at 48 kHz, mode 0x3F, fed in %zu-frame blocks; best of %d rounds (thread CPU time, "
                "wall time with the pool)\n",
                block, rounds);
    for (int channels : {2, 6}) {
        const auto programme = programmeLike(channels);
        const auto tone = steadyTone(channels);
        for (bool multithreaded : {false, true}) {
            for (bool curves : {false, true}) {
                compare("programme-like", programme, channels, curves, multithreaded);
            }
            compare("steady tone", tone, channels, true, multithreaded);
        }
    }
}

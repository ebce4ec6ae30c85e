#pragma once

// The floor that the signal-path benchmarks measure against: the K-weighting
// recursion of one channel, a serial chain of one multiplication and four
// dependent subtractions per sample, with its state in locals and each square
// stored, as a plain loop computes it.

#include <chrono>
#include <cstddef>
#include <random>
#include <vector>

#include <phonalis/k_filter.hpp>

#include "signal/fp_mode_guard.hpp"

namespace phonalis::bench {

// Uniform noise in [-0.5, 0.5).
inline std::vector<float> noise(std::size_t samples, unsigned seed = 1770) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
    std::vector<float> out(samples);
    for (float& v : out) {
        v = dist(rng);
    }
    return out;
}

__attribute__((noinline)) inline void recursionChain(const float* in, double* out, std::size_t n,
                                                     const KFilter& f, KFilter::State& s) {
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

// One floor pass over 5 s at 48 kHz.
struct FloorPass {
    static constexpr std::size_t samples = 5 * 48000;
    std::vector<float> in = noise(samples);
    std::vector<double> out = std::vector<double>(samples);
    KFilter filter{48000.0, 1};

    double seconds() {
        const FpModeGuard flushToZero;
        const auto start = std::chrono::steady_clock::now();
        recursionChain(in.data(), out.data(), in.size(), filter, filter.state[0]);
        asm volatile("" : : "r"(out.data()) : "memory");
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
};

}  // namespace phonalis::bench

#include "phonalis/k_filter.hpp"
#include "phonalis/limits.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

namespace phonalis {

namespace {

// Design constants of the two stages. The frequencies enter as pi times the
// corner frequency in hertz, written out as one number: dividing that number by
// the rate, rather than forming the product at run time, is what fixes the last
// bits of the coefficients.
constexpr double shelfPiFrequency = 5284.078578647628;  // pi * 1681.974450955533 Hz
constexpr double shelfQ = 0.7071752369554196;
constexpr double shelfVh = 1.584864701130856;           // linear gain of the shelf
constexpr double shelfVb = 1.258720930232562;
constexpr double highPassPiFrequency = 119.8061151453059;  // pi * 38.13547087602444 Hz
constexpr double highPassQ = 0.5003270373238773;

// Smallest positive normal double; magnitudes below it are subnormal.
constexpr double smallestNormal = 2.2250738585072014e-308;

}  // namespace

KFilter::Stages KFilter::designStages(double sampleRate) {
    Stages s{};

    const double K = std::tan(shelfPiFrequency / sampleRate);
    const double K2 = K * K;
    const double d = (K / shelfQ + 1.0) + K2;
    s.p0 = (((K * shelfVb) / shelfQ + shelfVh) + K2) / d;
    s.p1 = ((K2 - shelfVh) + (K2 - shelfVh)) / d;
    s.p2 = ((shelfVh - (K * shelfVb) / shelfQ) + K2) / d;
    s.q1 = ((K2 - 1.0) + (K2 - 1.0)) / d;
    s.q2 = ((1.0 - K / shelfQ) + K2) / d;

    const double Kh = std::tan(highPassPiFrequency / sampleRate);
    const double Kh2 = Kh * Kh;
    const double dh = (Kh / highPassQ + 1.0) + Kh2;
    s.s1 = ((Kh2 - 1.0) + (Kh2 - 1.0)) / dh;
    s.s2 = ((1.0 - Kh / highPassQ) + Kh2) / dh;

    return s;
}

KFilter::KFilter(double sampleRate, std::uint32_t channels) : state(channels, State{}) {
    const Stages s = designStages(sampleRate);

    b[0] = s.p0;
    b[1] = (s.p0 * -2.0) + s.p1;
    b[2] = ((s.p1 * -2.0) + s.p0) + s.p2;
    b[3] = (-2.0 * s.p2) + s.p1;
    b[4] = s.p2;

    a[0] = 1.0;
    a[1] = s.q1 + s.s1;
    a[2] = ((s.q1 * s.s1) + s.s2) + s.q2;
    a[3] = (s.q1 * s.s2) + (s.s1 * s.q2);
    a[4] = s.q2 * s.s2;
}

namespace {

// Jury's test for z^2 + c1 z + c2: both roots strictly inside the unit circle.
// A NaN coefficient fails it.
bool polesInside(double c1, double c2) noexcept {
    return std::fabs(c2) < 1.0 && std::fabs(c1) < 1.0 + c2;
}

// The bounds of SampleRate (limits.hpp): the rates a meter accepts.
constexpr long lowestRate = minSampleRate;
constexpr long highestRate = maxSampleRate;

}  // namespace

bool kWeightingStable(long sampleRate) noexcept {
    if (sampleRate < lowestRate || sampleRate > highestRate) {
        return false;
    }
    const KFilter::Stages s = KFilter::designStages(static_cast<double>(sampleRate));
    return polesInside(s.q1, s.q2) && polesInside(s.s1, s.s2);
}

void requireStableKWeighting(long sampleRate) {
    if (sampleRate < lowestRate || sampleRate > highestRate) {
        throw std::invalid_argument("the sample rate " + std::to_string(sampleRate) + " Hz is outside the range " +
                                    std::to_string(lowestRate) + " to " + std::to_string(highestRate) + " Hz");
    }
    if (!kWeightingStable(sampleRate)) {
        throw std::invalid_argument("the K-weighting filter is unstable at " + std::to_string(sampleRate) +
                                    " Hz; resample to at least " + std::to_string(kWeightingStableFrom) + " Hz");
    }
}

void KFilter::manuallyFTZ(std::size_t c) noexcept {
    State& w = state[c];
    for (std::size_t k = 4; k >= 1; --k) {
        if (std::fabs(w[k]) < smallestNormal) {
            w[k] = 0.0;
        }
    }
}

}  // namespace phonalis

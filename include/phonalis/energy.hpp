#pragma once

#include <cmath>
#include <limits>

namespace phonalis {

// An energy is a channel-weighted mean square of K-weighted samples. These
// constants are stored exactly as written: recomputing them from their
// definitions gives doubles a few units in the last place away, and every
// gate decision depends on the stored bits.

// The -70 LUFS absolute gate, 10^((-70 + 0.691) / 10), one ulp below the
// nearest double to that power.
inline constexpr double absoluteGateEnergy = 1.1724653045822962e-07;

// The -10 LU relative gate as an energy ratio (bits 0x3FB9999999999996),
// four ulps below the double nearest 0.1.
inline constexpr double relativeGateFactor = 0.09999999999999995;

// The -20 LU loudness-range gate as an energy ratio (bits 0x3F847AE147AE1478),
// three ulps below 0.01.
inline constexpr double rangeGateFactor = 0.009999999999999995;

// 10 log10(e) - 0.691 LUFS; e <= 0 gives minus infinity, NaN stays NaN.
inline double energyToLoudness(double e) noexcept {
    if (e <= 0.0) {
        return -std::numeric_limits<double>::infinity();
    }
    return 10.0 * std::log10(e) - 0.691;
}

// 20 log10(a) dB of a linear amplitude (1.0 = full scale): a peak in dBFS or
// dBTP, a gain in dB. a <= 0 gives minus infinity, NaN (not measured) stays
// NaN.
inline double amplitudeToDb(double a) noexcept {
    if (std::isnan(a)) {
        return a;
    }
    return a > 0.0 ? 20.0 * std::log10(a) : -std::numeric_limits<double>::infinity();
}

// The linear amplitude (gain) of `db` dB, 10^(db / 20).
inline double dbToAmplitude(double db) noexcept { return std::pow(10.0, db / 20.0); }

}  // namespace phonalis

/*
 * Copies the phase filters and works out their length and bound once, then measures windows of
 * samples against them. Runs of windows go in single precision to a kernel chosen by signal path,
 * while a single strided window is bounded in double precision.
 */
#include "limiter/window_peaks.hpp"

#include <cmath>

#include "limiter/window_peaks_kernel.hpp"
#include "signal/signal_path.hpp"

namespace phonalis::detail {

// The first phase sets the length for them all, so no later phase may be shorter.
WindowPeaks::WindowPeaks(const std::vector<std::vector<float>>& phases)
    : phases_(phases), length_(phases.empty() ? 1 : phases.front().size()), bound_(1.0) {
    for (const std::vector<float>& q : phases_) {
        double sum = 0.0;
        for (float c : q) {
            sum += std::fabs(static_cast<double>(c));
        }
        // Coefficients 0.5, -0.75 and 0.25 give 1.5; a phase summing to 0.8 leaves the starting
        // 1.0.
        bound_ = sum > bound_ ? sum : bound_;
    }
}

void WindowPeaks::raise(const float* samples, std::size_t count, float* peaks) const noexcept {
    if (signalPath() == SignalPath::Avx2) {
        raiseWindowsAvx2(phases_, length_, samples, count, peaks);
    } else {
        raiseWindows(phases_, length_, samples, count, peaks);
    }
}

double WindowPeaks::absoluteBound(const float* samples, std::size_t stride) const noexcept {
    double largest = 0.0;
    for (const std::vector<float>& q : phases_) {
        double sum = 0.0;
        for (std::size_t k = 0; k < length_; ++k) {
            sum += std::fabs(static_cast<double>(q[k])) * std::fabs(static_cast<double>(samples[k * stride]));
        }
        largest = sum > largest ? sum : largest;
    }
    // The newest frame is also a sample peak of its own.
    const double newest = std::fabs(static_cast<double>(samples[(length_ - 1) * stride]));
    return newest > largest ? newest : largest;
}

}  // namespace phonalis::detail

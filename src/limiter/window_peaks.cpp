#include "limiter/window_peaks.hpp"

#include <cmath>

namespace phonalis::detail {

WindowPeaks::WindowPeaks(const std::vector<std::vector<float>>& phases)
    : phases_(phases), length_(phases.empty() ? 1 : phases.front().size()), bound_(1.0) {
    for (const std::vector<float>& q : phases_) {
        double sum = 0.0;
        for (float c : q) {
            sum += std::fabs(static_cast<double>(c));
        }
        bound_ = sum > bound_ ? sum : bound_;
    }
}

void WindowPeaks::raise(const float* samples, std::size_t count, float* peaks, float* scratch) const noexcept {
    for (const std::vector<float>& q : phases_) {
        // Tap by tap over all windows, so that the inner loop runs along the
        // samples and vectorises.
        for (std::size_t j = 0; j < count; ++j) {
            scratch[j] = 0.0f;
        }
        for (std::size_t k = 0; k < length_; ++k) {
            const float c = q[k];
            const float* x = samples + k;
            for (std::size_t j = 0; j < count; ++j) {
                scratch[j] += c * x[j];
            }
        }
        for (std::size_t j = 0; j < count; ++j) {
            const float m = std::fabs(scratch[j]);
            peaks[j] = m > peaks[j] ? m : peaks[j];
        }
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

/*
 * Wraps the header's window loop in an externally linked function that WindowPeaks::raise calls
 * for the Avx2 path.
 */
#include "limiter/window_peaks_kernel.hpp"

namespace phonalis::detail {

void raiseWindowsAvx2(const std::vector<std::vector<float>>& phases, std::size_t length, const float* samples,
                      std::size_t count, float* peaks) noexcept {
    raiseWindows(phases, length, samples, count, peaks);
}

}  // namespace phonalis::detail

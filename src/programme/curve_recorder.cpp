/*
 * Appends one time, one momentary and one short-term value for each hop end that the committed
 * frames have reached, starting at the first full momentary window.
 */
#include "programme/curve_recorder.hpp"

#include <algorithm>

#include "phonalis/energy.hpp"

namespace phonalis::detail {

std::uint64_t hopFramesFor(std::uint64_t ms, std::uint64_t sampleRate) noexcept {
    // Adding 500 before dividing by 1000 rounds to nearest: 10 ms at 22050 Hz gives 221000 / 1000
    // = 221 frames. At least one frame keeps the loop in update() moving forward.
    return std::max<std::uint64_t>(1, (ms * sampleRate + 500) / 1000);
}

CurveRecorder::CurveRecorder(std::uint64_t hopMs, std::uint64_t hopFrames, double sampleRate)
    : hopFrames_(hopFrames), sampleRate_(sampleRate) {
    curves_.hopMs = static_cast<double>(hopMs);
}

void CurveRecorder::update(const WindowMaxima& maxima, const EnergySource& source) {
    if (nextEnd_ == 0) {
        nextEnd_ = maxima.momentaryFrames();
    }
    const double momentaryFrames = static_cast<double>(maxima.momentaryFrames());
    const double shorttermFrames = static_cast<double>(maxima.shorttermFrames());
    while (nextEnd_ <= maxima.frames()) {
        curves_.times.push_back(static_cast<double>(nextEnd_) / sampleRate_);
        curves_.momentary.push_back(
            energyToLoudness(maxima.windowSum(nextEnd_, maxima.momentaryFrames(), source) / momentaryFrames));
        curves_.shortterm.push_back(
            energyToLoudness(maxima.windowSum(nextEnd_, maxima.shorttermFrames(), source) / shorttermFrames));
        nextEnd_ += hopFrames_;
    }
}

}  // namespace phonalis::detail

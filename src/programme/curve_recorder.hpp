#pragma once

// Momentary and short-term loudness at a fixed hop, from the window sums of
// WindowMaxima: the first point where the first momentary window is full
// (400 ms), then one every hop. Each value is summed afresh from the slices,
// so a point never carries the rounding of earlier ones.

#include <cstdint>

#include "phonalis/programme.hpp"
#include "programme/window_maxima.hpp"

namespace phonalis::detail {

class CurveRecorder {
public:
    CurveRecorder(std::uint64_t hopMs, std::uint64_t hopFrames, double sampleRate);

    // Every point up to maxima.frames() not yet taken.
    void update(const WindowMaxima& maxima, const EnergySource& source);
    const LoudnessCurves& curves() const noexcept { return curves_; }

private:
    std::uint64_t hopFrames_;
    double sampleRate_;
    std::uint64_t nextEnd_ = 0;  // 0 until the first point is known
    LoudnessCurves curves_;
};

// Frames in a hop of `ms`, rounded to the nearest frame, halves upwards (a
// 100 ms hop is samplesIn100ms frames at every rate), and at least one.
std::uint64_t hopFramesFor(std::uint64_t ms, std::uint64_t sampleRate) noexcept;

}  // namespace phonalis::detail

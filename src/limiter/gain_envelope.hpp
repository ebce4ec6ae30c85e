#pragma once

// The limiter's gain envelope, frame by frame from the demands: the largest
// gain each frame may have so that every window it lies in stays at the
// ceiling (1.0 where nothing is needed).
//
//   held[f]    = min(demand[f .. f + A - 1])             look-ahead hold
//   release[f] = 1 - max(1 - held[f], (1 - release[f - 1]) k)  return to unity
//   gain[f]    = min(mean(release[f - A + 1 .. f]), demand[f])
//
// with A the look-ahead in frames and k = exp(-1 / (release time x rate)).
// The mean over A frames of values that are each at most demand[t] for
// every t in the window they hold is at most demand[t] at t: the gain reaches
// a frame's demand at that frame, after a straight fall over the A frames
// before it, and is flat across a run of frames with the same demand (a
// peak's interpolation window). The mean is taken over reductions quantised
// up to multiples of 2^-48, summed as integers: exact, the same whatever the
// order of the calls, and exactly 1.0 once every reduction in it is zero.
// A release within 2^-13 of unity (0.001 dB) snaps to it, so a reduction
// ends; the mean turns the snap into a ramp over the look-ahead.
//
// The stream is preceded by lookAhead frames of silence with demand 1.0, so
// that a demand in the first frames is reached the same way, the fall taking
// place before the first frame.
//
// Demands are set on frames that are open and not yet final; gains come out
// for frames whose look-ahead is final. All state lives in rings sized at
// construction: no allocation per frame.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace phonalis::detail {

class GainEnvelope {
public:
    // `capacity`: a power of two, more than twice lookAhead and at least the
    // frames between the oldest gain still read and the newest open demand.
    GainEnvelope(std::uint64_t lookAhead, double releaseFactor, std::size_t capacity);

    void reset();

    // Frames are those of the stream; inside, frame f is f + lookAhead.
    // Opens frame f (the next after the last opened) with demand 1.0.
    void open(std::uint64_t f) noexcept { demand_[(f + lookAhead_) & mask_] = 1.0; }
    // Lowers the demand of an open frame that is not final yet.
    void limitDemand(std::uint64_t f, double value) noexcept {
        double& d = demand_[(f + lookAhead_) & mask_];
        d = value < d ? value : d;
    }

    // Computes the gains of every frame whose look-ahead lies before
    // `finalEnd` (the demands of frames before it are final).
    void compute(std::uint64_t finalEnd) noexcept;

    // Gains known: frames before this.
    std::uint64_t computedEnd() const noexcept { return next_ > lookAhead_ ? next_ - lookAhead_ : 0; }
    double gain(std::uint64_t f) const noexcept { return gain_[(f + lookAhead_) & mask_]; }

private:
    std::uint64_t lookAhead_;
    double releaseFactor_;
    double meanScale_;  // 1 / (lookAhead x 2^48)
    std::uint64_t mask_;

    std::vector<double> demand_;
    std::vector<double> gain_;
    std::vector<std::int64_t> quantised_;  // reduction of release[f] in units of 2^-48

    // The look-ahead hold: frames with a demand below 1.0, in increasing
    // order of frame and of demand (a monotone queue over a ring).
    std::vector<std::uint64_t> queue_;
    std::uint64_t queueMask_;
    std::uint64_t queueFront_ = 0;
    std::uint64_t queueBack_ = 0;

    // Inner frame numbers: the silence before the stream is 0 .. lookAhead - 1.
    std::uint64_t next_ = 0;    // the next frame to compute
    std::uint64_t pushed_ = 0;  // the next frame whose demand enters the hold
    double reduction_ = 0.0;    // 1 - release of the last frame computed
    std::int64_t sum_ = 0;      // quantised reductions of the last lookAhead frames
};

}  // namespace phonalis::detail

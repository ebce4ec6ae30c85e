#include "limiter/gain_envelope.hpp"

#include <cmath>

namespace phonalis::detail {

namespace {

// Reductions are summed in units of 2^-48: a look-ahead of up to 2^14 frames
// of full reductions stays far inside 64 bits.
constexpr double reductionUnit = 281474976710656.0;  // 2^48
// A release this close to unity ends the reduction (0.001 dB).
constexpr double releaseSnap = 1.220703125e-04;  // 2^-13

std::size_t powerOfTwoAbove(std::uint64_t n) {
    std::size_t p = 1;
    while (p <= n) {
        p <<= 1;
    }
    return p;
}

}  // namespace

GainEnvelope::GainEnvelope(std::uint64_t lookAhead, double releaseFactor, std::size_t capacity)
    : lookAhead_(lookAhead),
      releaseFactor_(releaseFactor),
      meanScale_(1.0 / (static_cast<double>(lookAhead) * reductionUnit)),
      mask_(capacity - 1),
      demand_(capacity, 1.0),
      gain_(capacity, 1.0),
      quantised_(capacity, 0),
      queue_(powerOfTwoAbove(lookAhead)),
      queueMask_(queue_.size() - 1) {}

void GainEnvelope::reset() {
    std::fill(demand_.begin(), demand_.end(), 1.0);
    std::fill(gain_.begin(), gain_.end(), 1.0);
    std::fill(quantised_.begin(), quantised_.end(), 0);
    queueFront_ = queueBack_ = 0;
    next_ = pushed_ = 0;
    release_ = 1.0;
    sum_ = 0;
    reducedEnd_ = 0;
}

void GainEnvelope::compute(std::uint64_t streamFinalEnd) noexcept {
    const std::uint64_t finalEnd = streamFinalEnd + lookAhead_;
    while (next_ + lookAhead_ <= finalEnd) {
        const std::uint64_t f = next_;
        // The hold over [f, f + lookAhead - 1]: demands of 1.0 never enter,
        // so an empty queue is a hold of 1.0.
        for (; pushed_ < f + lookAhead_; ++pushed_) {
            const double d = demand_[pushed_ & mask_];
            if (d < 1.0) {
                while (queueBack_ != queueFront_ && demand_[queue_[(queueBack_ - 1) & queueMask_] & mask_] >= d) {
                    --queueBack_;
                }
                queue_[queueBack_++ & queueMask_] = pushed_;
            }
        }
        while (queueBack_ != queueFront_ && queue_[queueFront_ & queueMask_] < f) {
            ++queueFront_;
        }
        const double held = queueBack_ == queueFront_ ? 1.0 : demand_[queue_[queueFront_ & queueMask_] & mask_];

        double release = 1.0;
        if (release_ < 1.0) {
            release = 1.0 - (1.0 - release_) * releaseFactor_;
            if (1.0 - release < releaseSnap) {
                release = 1.0;
            }
        }
        release = held < release ? held : release;
        // Negative or NaN demands are never set; the clamp keeps the
        // conversion defined whatever comes.
        const double reduction = release < 1.0 ? (release > 0.0 ? 1.0 - release : 1.0) : 0.0;
        const auto q = static_cast<std::int64_t>(std::ceil(reduction * reductionUnit));
        std::int64_t& slot = quantised_[f & mask_];
        const std::int64_t leaving = f >= lookAhead_ ? quantised_[(f - lookAhead_) & mask_] : 0;
        sum_ += q - leaving;
        slot = q;

        double g = sum_ == 0 ? 1.0 : 1.0 - static_cast<double>(sum_) * meanScale_;
        const double d = demand_[f & mask_];
        g = d < g ? d : g;
        g = g > 0.0 ? g : 0.0;
        gain_[f & mask_] = g;
        if (g < 1.0) {
            reducedEnd_ = f + 1;
        }
        release_ = release;
        ++next_;
    }
}

}  // namespace phonalis::detail

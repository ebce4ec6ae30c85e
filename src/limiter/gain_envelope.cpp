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
    reduction_ = 0.0;
    sum_ = 0;
}

void GainEnvelope::compute(std::uint64_t streamFinalEnd) noexcept {
    const std::uint64_t finalEnd = streamFinalEnd + lookAhead_;
    while (next_ + lookAhead_ <= finalEnd) {
        const std::uint64_t f = next_;
        // Nothing held, released or averaged, and nothing entering the hold:
        // unity, the same as the full step below gives.
        if (queueBack_ == queueFront_ && reduction_ == 0.0 && sum_ == 0 && pushed_ == f + lookAhead_ - 1 &&
            !(demand_[pushed_ & mask_] < 1.0)) {
            ++pushed_;
            quantised_[f & mask_] = 0;
            gain_[f & mask_] = 1.0;
            ++next_;
            continue;
        }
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
        // The release, as a reduction 1 - gain: it decays by the factor each
        // frame and is raised to what the hold needs.
        double reduction = reduction_ * releaseFactor_;
        reduction = reduction < releaseSnap ? 0.0 : reduction;
        if (queueBack_ != queueFront_) {
            const double held = demand_[queue_[queueFront_ & queueMask_] & mask_];
            // Demands are never negative or NaN; the clamp keeps the
            // conversion below defined whatever comes.
            const double needed = held > 0.0 ? 1.0 - held : 1.0;
            reduction = needed > reduction ? needed : reduction;
        }
        // Rounded up to whole units (the product is exact: a power of two).
        const double units = reduction * reductionUnit;
        auto q = static_cast<std::int64_t>(units);
        q += static_cast<double>(q) < units ? 1 : 0;
        const std::int64_t leaving = f >= lookAhead_ ? quantised_[(f - lookAhead_) & mask_] : 0;
        sum_ += q - leaving;
        quantised_[f & mask_] = q;

        double g = sum_ == 0 ? 1.0 : 1.0 - static_cast<double>(sum_) * meanScale_;
        const double d = demand_[f & mask_];
        g = d < g ? d : g;
        g = g > 0.0 ? g : 0.0;
        gain_[f & mask_] = g;
        reduction_ = reduction;
        ++next_;
    }
}

}  // namespace phonalis::detail

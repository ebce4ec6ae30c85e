#include "programme/window_maxima.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "signal/signal_path.hpp"

namespace phonalis::detail {

namespace {

constexpr double minusInfinity = -std::numeric_limits<double>::infinity();
constexpr std::uint64_t momentarySubBlocks = 4;
constexpr std::uint64_t shorttermSubBlocks = 30;
constexpr unsigned steadyMisses = 16;

// Entries first .. last - 1 of a ring of sums, those before the start
// counting 0, in eight running totals chosen by the entry's own number (not
// its place in the ring), joined pairwise: the same sum whatever the ring's
// length.
double sumByNumber(const std::vector<double>& ring, std::int64_t first, std::int64_t last) noexcept {
    first = std::max<std::int64_t>(first, 0);
    double t[8] = {};
    const std::uint64_t size = ring.size();
    std::uint64_t at = static_cast<std::uint64_t>(first) % size;
    for (auto i = static_cast<std::uint64_t>(first); i < static_cast<std::uint64_t>(std::max(first, last)); ++i) {
        t[i % 8] += ring[at];
        if (++at == size) {
            at = 0;
        }
    }
    return ((t[0] + t[1]) + (t[2] + t[3])) + ((t[4] + t[5]) + (t[6] + t[7]));
}

}  // namespace

double laneSum(const double* p, std::uint64_t n) noexcept {
    constexpr std::uint64_t lanes = 8;
    double t[lanes] = {};
    std::uint64_t i = 0;
    for (; i + lanes <= n; i += lanes) {
        for (std::uint64_t l = 0; l < lanes; ++l) {
            t[l] += p[i + l];
        }
    }
    double total = ((t[0] + t[1]) + (t[2] + t[3])) + ((t[4] + t[5]) + (t[6] + t[7]));
    for (; i < n; ++i) {
        total += p[i];
    }
    return total;
}

// Each run of partFrames (16) values as a tree of pairs in vector lanes, the
// last run if shorter one value at a time, times `weight`, added to parts[q].
void addPartSums(const double* p, std::uint64_t n, double weight, double* parts) noexcept {
    using Pair = double __attribute__((vector_size(16)));
    const auto load = [p](std::uint64_t i) {
        Pair v;
        __builtin_memcpy(&v, p + i, sizeof(Pair));
        return v;
    };
    std::uint64_t i = 0;
    std::uint64_t q = 0;
    for (; i + partFrames <= n; i += partFrames, ++q) {
        const Pair x = ((load(i) + load(i + 2)) + (load(i + 4) + load(i + 6))) +
                       ((load(i + 8) + load(i + 10)) + (load(i + 12) + load(i + 14)));
        parts[q] += (x[0] + x[1]) * weight;
    }
    if (i < n) {
        double part = 0.0;
        for (; i < n; ++i) {
            part += p[i];
        }
        parts[q] += part * weight;
    }
}

std::uint64_t sliceFramesFor(std::uint64_t sampleRate, std::uint64_t samplesIn100ms) noexcept {
    for (std::uint64_t d = std::max<std::uint64_t>(1, sampleRate / 200); d > 1; --d) {
        if (samplesIn100ms % d == 0) {
            return d;
        }
    }
    return 1;
}

WindowMaxima::WindowMaxima(std::uint64_t samplesIn100ms, std::uint64_t sliceFrames, std::uint64_t maxPieceFrames,
                           MaximaBuffers&& recycled)
    : sliceFrames_(sliceFrames),
      momentaryFrames_(momentarySubBlocks * samplesIn100ms),
      shorttermFrames_(shorttermSubBlocks * samplesIn100ms),
      momentarySlices_(momentaryFrames_ / sliceFrames),
      shorttermSlices_(shorttermFrames_ / sliceFrames),
      slicesIn100ms_(samplesIn100ms / sliceFrames),
      partsPerSlice_((sliceFrames + partFrames - 1) / partFrames),
      walkEverySlice_(signalPath() == SignalPath::Plain),
      slices_(std::move(recycled.slices)),
      parts_(std::move(recycled.parts)),
      partsSlice_(std::move(recycled.partsSlice)),
      subBlocks_(std::move(recycled.subBlocks)),
      entering_(std::move(recycled.entering)),
      momentaryChange_(std::move(recycled.momentaryChange)),
      shorttermChange_(std::move(recycled.shorttermChange)),
      keptSlice_(std::move(recycled.keptSlice)),
      largest_{minusInfinity, minusInfinity} {
    candidates_.reserve((maxPieceFrames + sliceFrames - 1) / sliceFrames + 1);
    entering_.resize(sliceFrames);
    momentaryChange_.resize(sliceFrames);
    shorttermChange_.resize(sliceFrames);
    // The short-term window, one piece and the unfinished slice.
    const std::uint64_t pieceSubBlocks = (maxPieceFrames + samplesIn100ms - 1) / samplesIn100ms;
    slices_.assign((shorttermSubBlocks + pieceSubBlocks + 2) * slicesIn100ms_, 0.0);
    subBlocks_.assign(shorttermSubBlocks + pieceSubBlocks + 2, 0.0);
    // The caches: what they hold is read only where the marks say so.
    parts_.resize(slices_.size() * partsPerSlice_);
    partsSlice_.assign(slices_.size(), -1);
    keptSlice_.assign(slices_.size(), -1);
    const std::size_t kept = slices_.size() * sliceFrames;
    if (recycled.kept && recycled.keptLength >= kept) {
        kept_ = std::move(recycled.kept);
        keptLength_ = recycled.keptLength;
    } else {
        kept_.reset(new double[kept]);
        keptLength_ = kept;
    }
}

double WindowMaxima::slice(std::int64_t index) const noexcept {
    return index < 0 ? 0.0 : slices_[static_cast<std::uint64_t>(index) % slices_.size()];
}

// The running sum is split into four runs of consecutive windows, each with
// its own running total from 0 and its own largest value, so that the four
// chains of additions overlap; each run's offset is the sum of the totals
// before it.
double WindowMaxima::walk(const double* change, std::uint64_t count, double base) noexcept {
    constexpr std::uint64_t runs = 4;
    const std::uint64_t run = count / runs;
    double total[runs] = {};
    double best[runs] = {minusInfinity, minusInfinity, minusInfinity, minusInfinity};
    for (std::uint64_t k = 0; k < run; ++k) {
        for (std::uint64_t r = 0; r < runs; ++r) {
            total[r] += change[r * run + k];
            best[r] = std::max(best[r], total[r]);
        }
    }
    // The last run also takes the windows left over.
    for (std::uint64_t k = runs * run; k < count; ++k) {
        total[runs - 1] += change[k];
        best[runs - 1] = std::max(best[runs - 1], total[runs - 1]);
    }
    double largest = minusInfinity;
    double offset = base;
    for (std::uint64_t r = 0; r < runs; ++r) {
        largest = std::max(largest, offset + best[r]);
        offset += total[r];
    }
    return largest;
}

// The energies of walked slices are kept (`keep`), so that when the same
// frames leave a window later, in a signal steady enough to be walked in every
// slice, they are one run to read instead of one per channel from 3 s ago.
// Short-term windows that reach back before the start lose nothing at their
// old end.
void WindowMaxima::walkBoth(std::uint64_t start, std::uint64_t count, bool momentary, bool shortterm,
                            Largest& largest, const EnergySource& source, bool keep, double momentaryBase,
                            double shorttermBase) const noexcept {
    if (!momentary && !shortterm) {
        return;
    }
    const std::uint64_t d = sliceFrames_;
    const std::uint64_t slices = slices_.size();
    const std::uint64_t j = start / d;
    double* entering = keep ? kept_.get() + (j % slices) * d : entering_.data();
    source.energies(start, count, entering);
    if (keep) {
        keptSlice_[j % slices] = static_cast<std::int64_t>(j);
    }
    // The energies of the frames `length` before, from the kept slices or the source.
    const auto leaving = [&](std::uint64_t length, double* scratch) -> const double* {
        const std::uint64_t old = j - length / d;
        if (keptSlice_[old % slices] == static_cast<std::int64_t>(old)) {
            return kept_.get() + (old % slices) * d;
        }
        source.energies(start - length, count, scratch);
        return scratch;
    };
    if (momentary) {
        double* change = momentaryChange_.data();
        const double* gone = leaving(momentaryFrames_, change);
        for (std::uint64_t k = 0; k < count; ++k) {
            change[k] = entering[k] - gone[k];
        }
        largest.momentary = std::max(largest.momentary, walk(change, count, momentaryBase));
    }
    if (shortterm) {
        double* change = shorttermChange_.data();
        if (start >= shorttermFrames_) {
            const double* gone = leaving(shorttermFrames_, change);
            for (std::uint64_t k = 0; k < count; ++k) {
                change[k] = entering[k] - gone[k];
            }
        } else {
            std::copy_n(entering, count, change);
        }
        largest.shortterm = std::max(largest.shortterm, walk(change, count, shorttermBase));
    }
}

const double* WindowMaxima::partsOf(std::uint64_t j, const EnergySource& source) const noexcept {
    const std::uint64_t at = j % slices_.size();
    double* parts = parts_.data() + at * partsPerSlice_;
    if (partsSlice_[at] != static_cast<std::int64_t>(j)) {
        source.parts(j * sliceFrames_, sliceFrames_, parts);
        partsSlice_[at] = static_cast<std::int64_t>(j);
    }
    return parts;
}

namespace {

// Bounds on the windows a walk of a slice forms. Coarse: the window at the
// slice start plus the whole slice (energies are never negative). From the
// parts: a window ending in part q is the window at the slice start plus the
// energies that entered minus those that left up to its end, at most
// base + in[0 .. q] - out[0 .. q - 1]; it is also the window at the slice end
// minus what entered after its end plus what left, at most
// end + out[q ..] - in[q + 1 ..]. The smaller of the two bounds it; while the
// windows rise through a slice, the second stays below the window at the
// slice end, which is taken anyway.
//
// Rounding. The walk adds at most d - 1 changes to the base in four runs,
// each change the difference of two energies: every value it forms is within
// (d + 8) u (|base| + the energies that entered + those that left) of its
// exact value (u = 2^-53, recursive summation; an addition or subtraction
// whose result is subnormal is exact). The slice sums (the coarse bound's, and
// the two in the sliding sum at the slice end) are within (d + 66) u of the
// exact sum of those energies (at most d terms over at most 64 channels), the
// parts within 2^-45 relative plus 2^-1060, and a bound's own additions within
// (parts + 8) u. The margin, (4 d + 256) 2^-52 times that sum plus 2^-1000
// where anything is not zero, is more than all of it together: a bound with
// it is at least every value the walk could form, so a slice left out holds
// nothing the walk would have taken. NaN and infinities fail the comparisons
// and are walked.
double withMargin(double bound, double scale, std::uint64_t sliceFrames) noexcept {
    return bound + (static_cast<double>(4 * sliceFrames + 256) * 0x1p-52 * scale + (scale != 0.0 ? 0x1p-1000 : 0.0));
}

}  // namespace

double WindowMaxima::partBound(std::uint64_t j, std::uint64_t length, double base, double end, double lastEnergy,
                               const EnergySource& source) const noexcept {
    const double* in = partsOf(j, source);
    const double* out = j * sliceFrames_ >= length ? partsOf(j - length / sliceFrames_, source) : nullptr;
    double entered = 0.0;
    double left = 0.0;
    for (std::uint64_t q = 0; q < partsPerSlice_; ++q) {
        entered += in[q];
        left += out != nullptr ? out[q] : 0.0;
    }
    // Cumulative sums forward (enteredTo: parts 0 .. q; leftBefore: 0 .. q - 1).
    // The walk's windows end before the slice's last frame enters, so what
    // entered after a window in the last part holds at least that frame.
    double enteredTo = 0.0;
    double leftBefore = 0.0;
    double bound = minusInfinity;
    for (std::uint64_t q = 0; q < partsPerSlice_; ++q) {
        enteredTo += in[q];
        const double after = q + 1 < partsPerSlice_ ? entered - enteredTo : lastEnergy;
        const double fromStart = base + (enteredTo - leftBefore);
        const double fromEnd = end + ((left - leftBefore) - after);
        bound = std::max(bound, std::min(fromStart, fromEnd));
        leftBefore += out != nullptr ? out[q] : 0.0;
    }
    return withMargin(bound, std::fabs(base) + entered + left, sliceFrames_);
}

void WindowMaxima::takeSlice(const EnergySource& source) noexcept {
    const std::uint64_t j = nextSlice_;
    const std::uint64_t start = j * sliceFrames_;
    const double s = source.sum(start, sliceFrames_);
    slices_[j % slices_.size()] = s;
    const double momentaryBase = momentarySum_;
    const double shorttermBase = shorttermSum_;
    const auto next = static_cast<std::int64_t>(j + 1);
    momentarySum_ += s - slice(next - 1 - static_cast<std::int64_t>(momentarySlices_));
    shorttermSum_ += s - slice(next - 1 - static_cast<std::int64_t>(shorttermSlices_));
    const double momentaryEnd = momentarySum_;
    const double shorttermEnd = shorttermSum_;
    nextSlice_ = j + 1;
    // Every 100 ms: the sub-block's sum, and both window sums afresh from the
    // sub-block sums.
    if (nextSlice_ % slicesIn100ms_ == 0) {
        const auto subBlocks = static_cast<std::int64_t>(nextSlice_ / slicesIn100ms_);
        subBlocks_[static_cast<std::uint64_t>(subBlocks - 1) % subBlocks_.size()] =
            sumByNumber(slices_, next - static_cast<std::int64_t>(slicesIn100ms_), next);
        momentarySum_ = sumByNumber(subBlocks_, subBlocks - static_cast<std::int64_t>(momentarySubBlocks), subBlocks);
        shorttermSum_ = sumByNumber(subBlocks_, subBlocks - static_cast<std::int64_t>(shorttermSubBlocks), subBlocks);
    }
    // Windows ending inside the slice. The plain path walks them at once; the
    // others bound them, and keep the slice for a walk at the end of the
    // commit when a window in it could be larger than the largest so far and
    // the window at the slice end, which comes after them.
    if (start >= momentaryFrames_ && sliceFrames_ > 1) {
        if (walkEverySlice_) {
            walkBoth(start, sliceFrames_ - 1, true, true, largest_, source, true, momentaryBase, shorttermBase);
        } else {
            // First the whole slice entering and nothing leaving: most slices
            // of programme material end here.
            const double momentaryBound = withMargin(momentaryBase + s, std::fabs(momentaryBase) + s, sliceFrames_);
            const double shorttermBound = withMargin(shorttermBase + s, std::fabs(shorttermBase) + s, sliceFrames_);
            if (!(momentaryBound <= std::max(largest_.momentary, momentarySum_)) ||
                !(shorttermBound <= std::max(largest_.shortterm, shorttermSum_))) {
                double lastEnergy = 0.0;
                source.energies(start + sliceFrames_ - 1, 1, &lastEnergy);
                candidates_.push_back({j, momentaryBase, shorttermBase, momentaryEnd, shorttermEnd, lastEnergy,
                                       momentaryBound, shorttermBound});
            }
        }
    }
    if (start + sliceFrames_ >= momentaryFrames_) {
        largest_.momentary = std::max(largest_.momentary, momentarySum_);
        largest_.shortterm = std::max(largest_.shortterm, shorttermSum_);
    }
}

// The slices kept for a walk, the latest first: while windows rise, the
// latest holds the largest, and an earlier one then falls within it, by the
// coarse bound or by the bound from the parts. The maxima do not depend on
// the order in which values are taken (none is NaN: std::max(largest, NaN)
// keeps the largest, which starts at minus infinity, and no window sum is -0).
//
// Where the bound from the parts keeps failing (a steady tone, whose windows
// all lie within a part's energy of the largest), after steadyMisses failures
// in a row it is tried on fewer of the slices, down to one in 64, until it
// succeeds again: a walk is never wrong, the bound only saves it.
bool WindowMaxima::mayExceed(const Candidate& c, int window, const EnergySource& source) noexcept {
    const bool momentary = window == 0;
    const double largest = momentary ? largest_.momentary : largest_.shortterm;
    if (momentary ? c.momentaryBound <= largest : c.shorttermBound <= largest) {
        return false;
    }
    PartTrials& trials = partTrials_[window];
    if (trials.skip > 0) {
        --trials.skip;
        return true;
    }
    const double bound = momentary
                             ? partBound(c.slice, momentaryFrames_, c.momentaryBase, c.momentaryEnd, c.lastEnergy, source)
                             : partBound(c.slice, shorttermFrames_, c.shorttermBase, c.shorttermEnd, c.lastEnergy, source);
    if (bound <= largest) {
        trials.misses = 0;
        return false;
    }
    trials.misses = std::min(trials.misses + 1, steadyMisses + 6);
    trials.skip = trials.misses > steadyMisses ? (1u << (trials.misses - steadyMisses)) - 1 : 0;
    return true;
}

void WindowMaxima::walkCandidates(const EnergySource& source) noexcept {
    for (auto c = candidates_.rbegin(); c != candidates_.rend(); ++c) {
        const bool momentary = mayExceed(*c, 0, source);
        const bool shortterm = mayExceed(*c, 1, source);
        walkBoth(c->slice * sliceFrames_, sliceFrames_ - 1, momentary, shortterm, largest_, source, true,
                 c->momentaryBase, c->shorttermBase);
    }
    candidates_.clear();
}

void WindowMaxima::commit(std::uint64_t frames, const EnergySource& source) noexcept {
    frames_ += frames;
    while ((nextSlice_ + 1) * sliceFrames_ <= frames_) {
        takeSlice(source);
    }
    walkCandidates(source);
}

WindowMaxima::Largest WindowMaxima::withUnfinishedSlice(const EnergySource& source) const noexcept {
    Largest l = largest_;
    const std::uint64_t start = nextSlice_ * sliceFrames_;
    const std::uint64_t pending = frames_ - start;
    if (!released_ && pending > 0 && start >= momentaryFrames_) {
        walkBoth(start, pending, true, true, l, source, false, momentarySum_, shorttermSum_);
    }
    return l;
}

double WindowMaxima::maxMomentarySum(const EnergySource& source) const noexcept {
    return withUnfinishedSlice(source).momentary;
}

double WindowMaxima::maxShorttermSum(const EnergySource& source) const noexcept {
    return withUnfinishedSlice(source).shortterm;
}

double WindowMaxima::windowSum(std::uint64_t end, std::uint64_t length, const EnergySource& source) const noexcept {
    const auto q = static_cast<std::int64_t>(end / sliceFrames_);
    const std::uint64_t r = end % sliceFrames_;
    const auto m = static_cast<std::int64_t>(length / sliceFrames_);
    const std::uint64_t samplesIn100ms = slicesIn100ms_ * sliceFrames_;
    if (end % samplesIn100ms == 0 && length % samplesIn100ms == 0) {
        const auto k = static_cast<std::int64_t>(end / samplesIn100ms);
        return sumByNumber(subBlocks_, k - static_cast<std::int64_t>(length / samplesIn100ms), k);
    }
    if (r == 0) {
        return sumByNumber(slices_, q - m, q);
    }
    const auto d = static_cast<std::int64_t>(sliceFrames_);
    const double whole = sumByNumber(slices_, q - m + 1, q);
    const std::int64_t tailStart = (q - m) * d + static_cast<std::int64_t>(r);
    const double tail = tailStart < 0 ? 0.0 : source.sum(static_cast<std::uint64_t>(tailStart), sliceFrames_ - r);
    const double head = source.sum(static_cast<std::uint64_t>(q * d), r);
    return (whole + tail) + head;
}

MaximaBuffers WindowMaxima::release(const EnergySource& source) {
    largest_ = withUnfinishedSlice(source);
    released_ = true;
    MaximaBuffers b;
    b.slices = std::move(slices_);
    b.subBlocks = std::move(subBlocks_);
    b.entering = std::move(entering_);
    b.momentaryChange = std::move(momentaryChange_);
    b.shorttermChange = std::move(shorttermChange_);
    b.parts = std::move(parts_);
    b.partsSlice = std::move(partsSlice_);
    b.kept = std::move(kept_);
    b.keptLength = keptLength_;
    b.keptSlice = std::move(keptSlice_);
    // The moved-from vectors hold no storage; `candidates_` is assigned from
    // an empty vector, which takes its (empty) storage: `= {}` would only
    // clear it, keeping every byte.
    keptLength_ = 0;
    candidates_ = decltype(candidates_)();
    return b;
}

}  // namespace phonalis::detail

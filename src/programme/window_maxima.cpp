#include "programme/window_maxima.hpp"

#include <algorithm>
#include <limits>

namespace phonalis::detail {

namespace {

constexpr double minusInfinity = -std::numeric_limits<double>::infinity();
constexpr std::uint64_t momentarySubBlocks = 4;
constexpr std::uint64_t shorttermSubBlocks = 30;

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

std::uint64_t sliceFramesFor(std::uint64_t sampleRate, std::uint64_t samplesIn100ms) noexcept {
    for (std::uint64_t d = std::max<std::uint64_t>(1, sampleRate / 200); d > 1; --d) {
        if (samplesIn100ms % d == 0) {
            return d;
        }
    }
    return 1;
}

WindowMaxima::WindowMaxima(std::uint64_t samplesIn100ms, std::uint64_t sliceFrames, std::uint64_t maxPieceFrames)
    : sliceFrames_(sliceFrames),
      momentaryFrames_(momentarySubBlocks * samplesIn100ms),
      shorttermFrames_(shorttermSubBlocks * samplesIn100ms),
      momentarySlices_(momentaryFrames_ / sliceFrames),
      shorttermSlices_(shorttermFrames_ / sliceFrames),
      slicesIn100ms_(samplesIn100ms / sliceFrames),
      entering_(sliceFrames),
      momentaryChange_(sliceFrames),
      shorttermChange_(sliceFrames),
      largest_{minusInfinity, minusInfinity} {
    // The short-term window, one piece and the unfinished slice.
    const std::uint64_t pieceSubBlocks = (maxPieceFrames + samplesIn100ms - 1) / samplesIn100ms;
    slices_.assign((shorttermSubBlocks + pieceSubBlocks + 2) * slicesIn100ms_, 0.0);
    subBlocks_.assign(shorttermSubBlocks + pieceSubBlocks + 2, 0.0);
    kept_.assign(slices_.size() * sliceFrames, 0.0);
    keptSlice_.assign(slices_.size(), -1);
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
                            Largest& largest, const EnergySource& source, bool keep) const noexcept {
    if (!momentary && !shortterm) {
        return;
    }
    const std::uint64_t d = sliceFrames_;
    const std::uint64_t slices = slices_.size();
    const std::uint64_t j = start / d;
    double* entering = keep ? kept_.data() + (j % slices) * d : entering_.data();
    source.energies(start, count, entering);
    if (keep) {
        keptSlice_[j % slices] = static_cast<std::int64_t>(j);
    }
    // The energies of the frames `length` before, from the kept slices or the source.
    const auto leaving = [&](std::uint64_t length, double* scratch) -> const double* {
        const std::uint64_t old = j - length / d;
        if (keptSlice_[old % slices] == static_cast<std::int64_t>(old)) {
            return kept_.data() + (old % slices) * d;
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
        largest.momentary = std::max(largest.momentary, walk(change, count, momentarySum_));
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
        largest.shortterm = std::max(largest.shortterm, walk(change, count, shorttermSum_));
    }
}

void WindowMaxima::takeSlice(const EnergySource& source) noexcept {
    const std::uint64_t j = nextSlice_;
    const std::uint64_t start = j * sliceFrames_;
    const double s = source.sum(start, sliceFrames_);
    slices_[j % slices_.size()] = s;
    // Windows ending inside the slice, walked only when they could be larger.
    if (start >= momentaryFrames_ && sliceFrames_ > 1) {
        walkBoth(start, sliceFrames_ - 1, !(momentarySum_ + s <= largest_.momentary),
                 !(shorttermSum_ + s <= largest_.shortterm), largest_, source, true);
    }
    const auto next = static_cast<std::int64_t>(j + 1);
    momentarySum_ += s - slice(next - 1 - static_cast<std::int64_t>(momentarySlices_));
    shorttermSum_ += s - slice(next - 1 - static_cast<std::int64_t>(shorttermSlices_));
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
    if (start + sliceFrames_ >= momentaryFrames_) {
        largest_.momentary = std::max(largest_.momentary, momentarySum_);
        largest_.shortterm = std::max(largest_.shortterm, shorttermSum_);
    }
}

void WindowMaxima::commit(std::uint64_t frames, const EnergySource& source) noexcept {
    frames_ += frames;
    while ((nextSlice_ + 1) * sliceFrames_ <= frames_) {
        takeSlice(source);
    }
}

WindowMaxima::Largest WindowMaxima::withUnfinishedSlice(const EnergySource& source) const noexcept {
    Largest l = largest_;
    const std::uint64_t start = nextSlice_ * sliceFrames_;
    const std::uint64_t pending = frames_ - start;
    if (!released_ && pending > 0 && start >= momentaryFrames_) {
        walkBoth(start, pending, true, true, l, source, false);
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

void WindowMaxima::release(const EnergySource& source) {
    largest_ = withUnfinishedSlice(source);
    released_ = true;
    // Assigned from empty vectors, which takes their (empty) storage: `= {}`
    // would only clear them, keeping every byte.
    slices_ = std::vector<double>();
    subBlocks_ = std::vector<double>();
    entering_ = std::vector<double>();
    momentaryChange_ = std::vector<double>();
    shorttermChange_ = std::vector<double>();
    kept_ = std::vector<double>();
    keptSlice_ = std::vector<std::int64_t>();
}

}  // namespace phonalis::detail

#pragma once

// The largest momentary (400 ms) and short-term (3 s) window energies over
// windows ending at every frame, from per-frame energies (the channel-weighted
// squares of the K-weighted samples) that an EnergySource holds for the
// recent past.
//
// The frames are cut into slices of `sliceFrames` (a divisor of samplesIn100ms)
// whose sums give the window sums at every slice end by a sliding sum, summed
// afresh every 100 ms (from the sums of whole 100 ms sub-blocks) so that
// rounding cannot build up. Between two slice ends a window sum differs from
// the one at the slice start by the energies that entered minus those that
// left; energies are never negative, so the window at the slice start plus
// the whole slice bounds every window ending inside it, and where that does
// not settle it, sums over parts of 16 frames of the slice and of the one
// leaving bound them more closely, from both ends of the slice. A slice is
// walked frame by frame only when a bound, raised by more than every rounding
// of the sums and of the walk could take, reaches the largest sum so far; the
// slices of a piece that may need a walk are bounded again at the piece's end,
// against the largest sums of the whole piece, the latest first. So the
// maximum found is the one a walk of every slice finds, bit for bit (the
// plain signal path walks every slice), at the cost of one pass over the new
// energies and a few operations per slice.
//
// Windows are counted from the first full momentary window (4 x samplesIn100ms
// frames) on; a short-term window that reaches back before the start counts
// that part as silence.

#include <cstdint>
#include <memory>
#include <vector>

namespace phonalis::detail {

// Per-frame energies of the recent past, by frame number from the start. Runs
// asked for never cross a slice boundary.
class EnergySource {
public:
    virtual ~EnergySource() = default;
    // The sum of the energies of frames first .. first + count - 1.
    virtual double sum(std::uint64_t first, std::uint64_t count) const noexcept = 0;
    // Into parts[q] the sums of the frames of each run of partFrames frames
    // from `first` on (the last run may be shorter), each within a relative
    // 2^-45 of the exact sum of those frames' energies (as energies() gives
    // them) plus 2^-1060.
    virtual void parts(std::uint64_t first, std::uint64_t count, double* parts) const noexcept = 0;
    // The energy of each of those frames.
    virtual void energies(std::uint64_t first, std::uint64_t count, double* out) const noexcept = 0;
};

// The buffers of a WindowMaxima, which a released one hands to the next of
// the same rate and piece length: nothing of them is allocated again, and the
// caches are not cleared but marked empty.
struct MaximaBuffers {
    std::vector<double> slices;
    std::vector<double> subBlocks;
    std::vector<double> entering;
    std::vector<double> momentaryChange;
    std::vector<double> shorttermChange;
    std::vector<double> parts;
    std::vector<std::int64_t> partsSlice;
    std::unique_ptr<double[]> kept;
    std::size_t keptLength = 0;
    std::vector<std::int64_t> keptSlice;
};

class WindowMaxima {
public:
    // The source must hold the last (30 x samplesIn100ms + maxPieceFrames +
    // sliceFrames) frames whenever it is read. The buffers are taken from
    // `recycled` as far as they are large enough.
    WindowMaxima(std::uint64_t samplesIn100ms, std::uint64_t sliceFrames, std::uint64_t maxPieceFrames,
                 MaximaBuffers&& recycled = {});

    // The next `frames` frames are in the source: take every slice they complete.
    void commit(std::uint64_t frames, const EnergySource& source) noexcept;

    std::uint64_t frames() const noexcept { return frames_; }
    std::uint64_t sliceFrames() const noexcept { return sliceFrames_; }
    std::uint64_t momentaryFrames() const noexcept { return momentaryFrames_; }
    std::uint64_t shorttermFrames() const noexcept { return shorttermFrames_; }

    // The largest window sums so far, windows ending in the unfinished slice
    // included (read from the source); minus infinity before the first full
    // momentary window.
    double maxMomentarySum(const EnergySource& source) const noexcept;
    double maxShorttermSum(const EnergySource& source) const noexcept;

    // The sum of the `length` energies (a multiple of the slice length) before
    // frame `end`, the recent past only: end <= frames() and end >= frames()
    // minus the piece length. Frames before the start count as 0.
    double windowSum(std::uint64_t end, std::uint64_t length, const EnergySource& source) const noexcept;

    // Keeps the maxima, windows in the unfinished slice included, and gives
    // up the buffers; afterwards the maxima answer without reading the source.
    MaximaBuffers release(const EnergySource& source);

private:
    struct Largest {
        double momentary;
        double shortterm;
    };

    double slice(std::int64_t index) const noexcept;
    // The largest window sum ending at frames 1 .. count after the window sum
    // `base`, each window changing by change[k] from the one before.
    static double walk(const double* change, std::uint64_t count, double base) noexcept;
    // The momentary and (or) short-term walks over the same frames, into `largest`.
    void walkBoth(std::uint64_t start, std::uint64_t count, bool momentary, bool shortterm, Largest& largest,
                  const EnergySource& source, bool keep, double momentaryBase, double shorttermBase) const noexcept;
    void takeSlice(const EnergySource& source) noexcept;
    // A bound on every window of `length` that a walk of slice j forms, from
    // the window sums `base` at the slice start and `end` at its end (the
    // sliding sum), the energy of the slice's last frame, and the parts of
    // the slice and of the one `length` frames before (none before the start).
    double partBound(std::uint64_t j, std::uint64_t length, double base, double end, double lastEnergy,
                     const EnergySource& source) const noexcept;
    // The parts of slice j, from the source the first time they are asked for.
    const double* partsOf(std::uint64_t j, const EnergySource& source) const noexcept;
    // Walks the slices that bound windows above the largest sums, as far as
    // they still do.
    void walkCandidates(const EnergySource& source) noexcept;
    Largest withUnfinishedSlice(const EnergySource& source) const noexcept;

    std::uint64_t sliceFrames_;
    std::uint64_t momentaryFrames_;
    std::uint64_t shorttermFrames_;
    std::uint64_t momentarySlices_;
    std::uint64_t shorttermSlices_;
    std::uint64_t slicesIn100ms_;
    std::uint64_t partsPerSlice_;
    bool walkEverySlice_;            // the plain signal path: no bounds
    std::vector<double> slices_;     // ring of slice sums
    // The parts of slices, partsPerSlice_ a slice, as a cache like kept_ (-1:
    // none kept).
    mutable std::vector<double> parts_;
    mutable std::vector<std::int64_t> partsSlice_;
    std::vector<double> subBlocks_;  // ring of 100 ms sums, each of its slices
    mutable std::vector<double> entering_;  // scratch for the walks
    mutable std::vector<double> momentaryChange_;
    mutable std::vector<double> shorttermChange_;
    // The energies of walked slices, kept in a ring like the slice sums (a
    // cache: written only by the walks of takeSlice), and which slice each
    // place holds (-1: none).
    mutable std::unique_ptr<double[]> kept_;
    std::size_t keptLength_ = 0;
    mutable std::vector<std::int64_t> keptSlice_;
    // A slice that may be walked at the end of a commit: its number, the
    // window sums at its start and end, its last frame's energy, and the
    // coarse bounds of its windows.
    struct Candidate {
        std::uint64_t slice;
        double momentaryBase;
        double shorttermBase;
        double momentaryEnd;
        double shorttermEnd;
        double lastEnergy;
        double momentaryBound;
        double shorttermBound;
    };
    std::vector<Candidate> candidates_;  // at most one piece's slices
    // Whether a kept slice of the momentary (0) or short-term (1) window needs
    // its walk; counts the bound's failures in partTrials_.
    bool mayExceed(const Candidate& c, int window, const EnergySource& source) noexcept;
    struct PartTrials {
        unsigned misses = 0;  // failures of the bound from the parts in a row (counted up to 22)
        unsigned skip = 0;    // slices still to walk without trying it
    };
    PartTrials partTrials_[2];
    std::uint64_t frames_ = 0;     // frames committed
    std::uint64_t nextSlice_ = 0;  // slices taken
    double momentarySum_ = 0.0;    // window sums ending where the next slice starts
    double shorttermSum_ = 0.0;
    Largest largest_;
    bool released_ = false;
};

// The longest divisor of samplesIn100ms that is at most 5 ms (rate / 200
// frames), 1 at the lowest rates. The slice length changes only the cost: the
// maxima are sample-exact whatever it is.
std::uint64_t sliceFramesFor(std::uint64_t sampleRate, std::uint64_t samplesIn100ms) noexcept;

// Frames in a part of a slice (see EnergySource::parts): the bound of
// a slice's windows exceeds their largest by at most about one part's energy.
inline constexpr std::uint64_t partFrames = 16;

// Sum of p[0] .. p[n - 1] in eight interleaved running totals (lanes that a
// vector unit can keep), joined pairwise, the values left over added after.
double laneSum(const double* p, std::uint64_t n) noexcept;
// The sum of each run of partFrames values from p on (the last may be
// shorter) times `weight`, added to parts[q].
void addPartSums(const double* p, std::uint64_t n, double weight, double* parts) noexcept;

}  // namespace phonalis::detail

#include <algorithm>
#include <variant>

#include "meter/filtering.hpp"
#include "meter/impl.hpp"
#include "signal/fp_mode_guard.hpp"

namespace phonalis::detail {

void Meter::addFrames(FrameData data, std::uint64_t frames) {
    checkFrames("addFrames", data, frames);
    FpModeGuard fpMode;
    if (hasMode(mode, Mode::SamplePeak)) {
        impl->findSamplePeaks(data, frames);
    }
    if (impl->interpolator) {
        impl->addAllTruePeaks(data, frames, impl->lastPeaksUnread);
    }
    if (hasMode(mode, Mode::Momentary)) {
        impl->addFramesLoudness(data, frames);
    }
}

void Impl::findSamplePeaks(FrameData src, std::uint64_t frames, bool watch) {
    std::visit([&](auto p) { findSamplePeaks(p, frames, watch); }, src);
}

double Impl::truePeakBound(std::size_t channel, bool peaksUnread) const noexcept {
    return peaksUnread ? std::max(samplePeaks[channel], truePeaks[channel]) : lastSamplePeaks[channel];
}

void Impl::addAllTruePeaks(FrameData src, std::uint64_t frames, bool peaksUnread) {
    const std::size_t n = truePeaks.size();
    double bounds[maxMeterChannels];
    for (std::size_t c = 0; c < n; ++c) {
        bounds[c] = truePeakBound(c, peaksUnread);
    }
    std::visit([&](auto p) { interpolator->processChannelsAbove(p, frames, 0, n, bounds); }, src);
    for (std::size_t c = 0; c < n; ++c) {
        const double p = interpolator->peak(static_cast<unsigned>(c));
        if (p > truePeaks[c]) {
            truePeaks[c] = p;
        }
    }
}

void Impl::addTruePeaks(FrameData src, std::uint64_t frames, std::uint64_t channel, double bound) {
    std::visit([&](auto p) { interpolator->processChannelsAbove(p, frames, channel, 1, &bound); }, src);
    const double p = interpolator->peak(static_cast<unsigned>(channel));
    if (p > truePeaks[channel]) {
        truePeaks[channel] = p;
    }
}

namespace {

// The most sub-blocks whose sums one piece adds up while it is filtered: the
// first block step comes after four sub-blocks, every later one after one.
constexpr std::uint64_t maxFusedSubBlocks = 4;

struct BlockStepEnd {
    Impl& m;
    ~BlockStepEnd() {
        m.framesToNextBlock = m.samplesIn100ms;
        if (m.audioDataIndex == m.audioDataFrames) {
            m.audioDataIndex = 0;
            m.ringsFilled = true;
        }
        if (m.subBlockIndex == m.audioDataFrames) {
            m.subBlockIndex = 0;
        }
    }
};

// After a block step threw inside a call that left squares out of the rings:
// the squares of the call's first `filtered` frames, computed again from the
// filter states the call began with and stored from the ring position it
// began at, so that the rings hold what they would had every square been
// stored. The filter states and ring position end as they were.
template <typename Src>
void storeLeftOutSquares(Impl& m, Src src, std::uint64_t filtered, std::uint64_t startIndex,
                         const KFilter::State* startStates) {
    const std::size_t channels = m.kFilter.state.size();
    KFilter::State reached[maxMeterChannels];
    std::copy(m.kFilter.state.begin(), m.kFilter.state.end(), reached);
    std::copy(startStates, startStates + channels, m.kFilter.state.begin());
    const std::uint64_t index = m.audioDataIndex;
    m.audioDataIndex = startIndex;
    for (std::uint64_t done = 0; done < filtered;) {
        const std::uint64_t n = std::min(filtered - done, m.audioDataFrames - m.audioDataIndex);
        filterPlain(m, src, done, n);
        done += n;
        m.audioDataIndex = m.audioDataIndex + n == m.audioDataFrames ? 0 : m.audioDataIndex + n;
    }
    std::copy(reached, reached + channels, m.kFilter.state.begin());
    m.audioDataIndex = index;
}

}  // namespace

// Filters the frames in pieces that end exactly where a block is due: first
// after 400 ms, then every 100 ms. At each block step the new sub-blocks are
// cut and the gating and short-term block energies handed on. The ring is
// sized in whole sub-blocks, so its end is reached only at a block step.
//
// A call longer than the ring writes its first frames to ring positions that
// its own last audioDataFrames frames write again. Those first squares need
// not be stored where nothing reads them in between: in pieces whose
// sub-block sums are added up while they are filtered, and in modes that cut
// no sub-blocks. The rings end the call as if every square had been stored,
// also when handing a block on throws part of the way through.
void Impl::addFramesLoudness(FrameData src, std::uint64_t frames) {
    FpModeGuard fpMode;
    const bool cutsSubBlocks = hasMode(mode, Mode::Global) || hasMode(mode, Mode::Range);
    const bool mayLeaveOut = frames > audioDataFrames;
    const std::uint64_t overwritten = mayLeaveOut ? frames - audioDataFrames : 0;
    KFilter::State startStates[maxMeterChannels];
    const std::uint64_t startIndex = audioDataIndex;
    if (mayLeaveOut) {
        std::copy(kFilter.state.begin(), kFilter.state.end(), startStates);
    }
    std::visit(
        [&](auto p) {
            std::uint64_t remaining = frames;
            std::uint64_t first = 0;
            bool leftOut = false;
            try {
                while (remaining > 0) {
                    if (remaining < framesToNextBlock) {
                        // Within the call's last audioDataFrames frames: stored.
                        filter(p, first, remaining);
                        framesToNextBlock -= remaining;
                        return;
                    }
                    const std::uint64_t piece = framesToNextBlock;
                    // A piece of whole sub-blocks, none of them begun before it,
                    // has its sums added up while it is filtered.
                    const bool wholeSubBlocks = subBlockIndex == audioDataIndex && piece % samplesIn100ms == 0 &&
                                                piece / samplesIn100ms <= maxFusedSubBlocks && cutsSubBlocks;
                    const std::uint64_t unstored =
                        first < overwritten && (wholeSubBlocks || !cutsSubBlocks) ? std::min(piece, overwritten - first)
                                                                                  : 0;
                    double sums[maxFusedSubBlocks * maxMeterChannels];
                    const bool summed = filter(p, first, piece, wholeSubBlocks ? sums : nullptr, unstored);
                    leftOut = leftOut || unstored > 0;
                    first += piece;
                    remaining -= piece;
                    // The countdown restarts and the ring wraps even when handing a
                    // block on throws, so a later call never filters past the ring.
                    BlockStepEnd stepEnd{*this};
                    if (hasMode(mode, Mode::Global)) {
                        calcSubBlocks(summed ? sums : nullptr);
                        addIntegrationBlock();
                    }
                    if (hasMode(mode, Mode::Range)) {
                        calcSubBlocks(summed ? sums : nullptr);
                        if (subBlockEnergies.size() >= 30) {
                            addShorttermBlock();
                        }
                    }
                }
            } catch (...) {
                if (leftOut) {
                    storeLeftOutSquares(*this, p, first, startIndex, startStates);
                }
                throw;
            }
        },
        src);
}

}  // namespace phonalis::detail

#include <variant>

#include "meter/impl.hpp"
#include "signal/filtering.hpp"
#include "signal/fp_mode_guard.hpp"

namespace phonalis::detail {

void Meter::addFrames(FrameData data, std::uint64_t frames) {
    FpModeGuard fpMode;
    if (hasMode(mode, Mode::SamplePeak)) {
        impl->findSamplePeaks(data, frames);
    }
    if (impl->interpolator && channels > 0) {
        // All channels in one pass, so that channels can share vector lanes;
        // each channel's values are those of the per-channel step.
        const auto n = static_cast<std::uint64_t>(channels);
        std::visit([&](auto p) { impl->interpolator->processChannels(p, frames, 0, n); }, data);
        for (std::uint64_t c = 0; c < n; ++c) {
            const double p = impl->interpolator->peak(static_cast<unsigned>(c));
            if (p > impl->truePeaks[c]) {
                impl->truePeaks[c] = p;
            }
        }
    }
    if (hasMode(mode, Mode::Momentary)) {
        impl->addFramesLoudness(data, frames);
    }
}

void Impl::findSamplePeaks(FrameData src, std::uint64_t frames) {
    std::visit([&](auto p) { findSamplePeaks(p, frames); }, src);
}

void Impl::addTruePeaks(FrameData src, std::uint64_t frames, std::uint64_t channel) {
    std::visit([&](auto p) { interpolator->process(p, frames, channel); }, src);
    const double p = interpolator->peak(static_cast<unsigned>(channel));
    if (p > truePeaks[channel]) {
        truePeaks[channel] = p;
    }
}

namespace {

// The most sub-blocks and channels whose sums one piece adds up while it is
// filtered: the first block step comes after four sub-blocks, every later one
// after one; a meter has at most 64 channels.
constexpr std::uint64_t maxFusedSubBlocks = 4;
constexpr std::size_t maxFusedChannels = 64;

struct BlockStepEnd {
    Impl& m;
    ~BlockStepEnd() {
        m.framesToNextBlock = m.samplesIn100ms;
        if (m.audioDataIndex == m.audioDataFrames) {
            m.audioDataIndex = 0;
        }
        if (m.subBlockIndex == m.audioDataFrames) {
            m.subBlockIndex = 0;
        }
    }
};

}  // namespace

// Filters the frames in pieces that end exactly where a block is due: first
// after 400 ms, then every 100 ms. At each block step the new sub-blocks are
// cut and the gating and short-term block energies handed on. The ring is
// sized in whole sub-blocks, so its end is reached only at a block step.
void Impl::addFramesLoudness(FrameData src, std::uint64_t frames) {
    FpModeGuard fpMode;
    std::visit(
        [&](auto p) {
            std::uint64_t remaining = frames;
            std::uint64_t first = 0;
            while (remaining > 0) {
                if (remaining < framesToNextBlock) {
                    filter(p, first, remaining);
                    framesToNextBlock -= remaining;
                    return;
                }
                const std::uint64_t piece = framesToNextBlock;
                // A piece of whole sub-blocks, none of them begun before it,
                // has its sums added up while it is filtered.
                const bool wholeSubBlocks = subBlockIndex == audioDataIndex && piece % samplesIn100ms == 0 &&
                                            piece / samplesIn100ms <= maxFusedSubBlocks &&
                                            audioData.size() <= maxFusedChannels &&
                                            (hasMode(mode, Mode::Global) || hasMode(mode, Mode::Range));
                double sums[maxFusedSubBlocks * maxFusedChannels];
                const bool summed = filter(p, first, piece, wholeSubBlocks ? sums : nullptr);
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
        },
        src);
}

}  // namespace phonalis::detail

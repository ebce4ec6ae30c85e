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
                filter(p, first, piece);
                first += piece;
                remaining -= piece;
                // The countdown restarts and the ring wraps even when handing a
                // block on throws, so a later call never filters past the ring.
                BlockStepEnd stepEnd{*this};
                if (hasMode(mode, Mode::Global)) {
                    calcSubBlocks();
                    addIntegrationBlock();
                }
                if (hasMode(mode, Mode::Range)) {
                    calcSubBlocks();
                    if (subBlockEnergies.size() >= 30) {
                        addShorttermBlock();
                    }
                }
            }
        },
        src);
}

}  // namespace phonalis::detail

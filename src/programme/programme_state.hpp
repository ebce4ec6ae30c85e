#pragma once

// The record behind a ProgrammeMeter: its meter, the window maxima read from
// the meter's rings, the curves, and the figures once finished.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "meter/ring_set.hpp"
#include "phonalis/meter.hpp"
#include "phonalis/programme.hpp"
#include "programme/curve_recorder.hpp"
#include "programme/frame_offset.hpp"
#include "programme/window_maxima.hpp"

namespace phonalis::detail {

// What a finished measurement hands on (ProgrammeRecycler), and what it fits.
struct ProgrammeStorage {
    int channels = 0;
    long sampleRate = 0;
    bool multithreaded = false;
    RingSet rings;
    std::uint64_t ringFrames = 0;
    MaximaBuffers maxima;

    bool fits(int c, long rate, bool threads) const noexcept {
        return ringFrames > 0 && c == channels && rate == sampleRate && threads == multithreaded;
    }
    std::size_t bytes() const noexcept {
        if (ringFrames == 0) {
            return 0;
        }
        const MaximaBuffers& m = maxima;
        return sizeof(double) * (rings.size() * static_cast<std::size_t>(ringFrames) + m.keptLength +
                                 m.slices.capacity() + m.subBlocks.capacity() + m.entering.capacity() +
                                 m.momentaryChange.capacity() + m.shorttermChange.capacity() + m.parts.capacity()) +
               sizeof(std::int64_t) * (m.partsSlice.capacity() + m.keptSlice.capacity());
    }
};

struct ProgrammeState {
    ProgrammeOptions options;
    Meter meter;
    int channels;
    long sampleRate;
    std::uint64_t samplesIn100ms;
    std::uint64_t pieceFrames;  // the longest piece fed to the meter at once (one thread: ending on its multiples)
    WindowMaxima maxima;
    std::optional<CurveRecorder> curves;
    PlanarPointers planar;
    std::optional<ProgrammeResult> finishedResult;

    // With `recycled`, takes its memory when it fits (and leaves it otherwise).
    ProgrammeState(ChannelCount channels, SampleRate sampleRate, ProgrammeOptions options,
                   ProgrammeStorage* recycled = nullptr);
    // The final figures once; then gives up the rings and buffers, into
    // `keep` when given.
    void finish(ProgrammeStorage* keep);

    // A call of any length on one thread (src/programme/programme_meter.cpp).
    void addCall(FrameData data, std::uint64_t frames);
    // One piece of a call through the worker pool; `last` for the call's last
    // piece, whose peaks the meter's last-call queries give.
    void addPieceMT(FrameData data, std::uint64_t frames, bool last);
    // The frames a piece starting at `fed` takes from `left` frames.
    std::uint64_t pieceAt(std::uint64_t fed, std::uint64_t left) const noexcept;
    // The figures as they stand (src/programme/programme_result.cpp).
    ProgrammeResult measure() const;
};

}  // namespace phonalis::detail

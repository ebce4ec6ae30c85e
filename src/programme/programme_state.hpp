#pragma once

// The record behind a ProgrammeMeter: its meter, the window maxima read from
// the meter's rings, the curves, and the figures once finished.

#include <cstdint>
#include <optional>

#include "phonalis/meter.hpp"
#include "phonalis/programme.hpp"
#include "programme/curve_recorder.hpp"
#include "programme/frame_offset.hpp"
#include "programme/window_maxima.hpp"

namespace phonalis::detail {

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

    ProgrammeState(ChannelCount channels, SampleRate sampleRate, ProgrammeOptions options);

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

#pragma once

// The record behind a TruePeakLimiter: its rings, its detector, its check of
// the output, and where each stage of the pipeline stands.
//
// Frames are numbered from the start of the stream. Every stage works on
// whole chunks of `chunk` frames at fixed positions, so what it computes does
// not depend on how the input arrives:
//   1. detect: a full chunk of gained input gives the demands of the frames
//      of every window ending in it (WindowPeaks), for the meter's design and
//      for a finer one (see `fine` below);
//   2. envelope: gains of the frames whose look-ahead has final demands
//      (GainEnvelope);
//   3. check: each chunk of windows whose frames all have gains is measured
//      on the output's own samples by the meter's interpolator; a window
//      above the ceiling has its frames' gains lowered (`dip`) and the
//      windows sharing them are measured again, up to `correctionRounds`
//      times, each round reaching back at most one window length;
//   4. write: a frame leaves latency frames after it came in, by when every
//      window it lies in has been checked and no correction can reach it.

#include <cstdint>
#include <optional>
#include <vector>

#include "limiter/gain_envelope.hpp"
#include "limiter/window_peaks.hpp"
#include "phonalis/interpolator.hpp"
#include "phonalis/true_peak_limiter.hpp"

namespace phonalis::detail {

struct LimiterState {
    LimiterState(int channels, long rate, const TruePeakLimiterOptions& options);

    // The first rounds lower a window's gains by its excess over the ceiling;
    // the later ones by the bound that no gain inside it can pass.
    static constexpr int correctionRounds = 4;
    static constexpr int excessRounds = 2;

    int channels;
    long rate;
    TruePeakLimiterOptions options;
    double gain;         // the options' gain, linear
    double ceiling;      // the largest amplitude whose level in dBTP is at or below the ceiling
    double checkLimit;   // what the check allows: room for another ring position's rounding
    double target;       // what the detector and the corrections aim at
    double above1Db;     // gains below this reduce by more than 1 dB

    std::optional<Interpolator> check;  // the meter's design for the rate, run on the output
    WindowPeaks peaks;   // the meter's design (a window of one frame without an interpolator)
    // The meter's design is the minimum of ITU-R BS.1770-5 Annex 2: its
    // 12-frame windows read content above 0.38 of the rate low (by 0.4 dB at
    // 0.4, 2 dB at 0.45), and its four phases miss a peak between them by up
    // to 0.7 dB. Held to it alone, a limited programme has every loud peak
    // at the ceiling on the meter's grid and some above it between, as a
    // finer oversampler reads them. The detector therefore also takes the
    // same Hann-windowed sinc over 24 frames at 8x (limiterDetectorDesign),
    // which reads such programmes within a few hundredths of a decibel of a
    // 16x polyphase resampler with a long Kaiser filter.
    WindowPeaks fine;
    std::size_t window;        // frames of one window of the meter's design
    std::size_t detectWindow;  // frames of the longest window the detector reads
    std::size_t chunk;
    std::uint64_t lookAhead;
    std::uint64_t latency;
    std::uint64_t mask;  // ring capacity - 1

    GainEnvelope envelope;
    std::vector<double> input;    // ring: input samples at full scale, interleaved
    std::vector<double> dip;      // ring: corrections found by the check, 1.0 where none
    std::vector<unsigned char> real;   // ring: 0 for the silence that flush() feeds
    // Per chunk of windows, what bounds their output before it is checked:
    // the largest window of the meter's design and sample of the gained
    // input (or a bound on it), and the largest gained sample magnitude of
    // their frames.
    struct ChunkBound {
        double window = 0.0;
        double sample = 0.0;
    };
    std::vector<ChunkBound> bounds;

    // Detector scratch: per channel the last detectWindow - 1 gained samples
    // and a chunk's, as floats (planar), and per window of the chunk its peaks.
    std::vector<float> gained;
    std::vector<float> windowPeak;
    std::vector<float> finePeak;
    std::vector<double> samplePeak;

    // Check scratch: the output of the frames checked, as floats
    // (interleaved), and the correction factors of one round.
    std::vector<float> output;
    std::vector<double> factor;

    std::uint64_t received = 0;  // frames taken in, silence from flush() included
    std::uint64_t detected = 0;  // windows detected: frames before this
    std::uint64_t checked = 0;   // windows checked
    std::uint64_t written = 0;   // frames of the delayed stream written

    LimiterStatistics statistics;
    double smallestGain = 1.0;

    void reset();

    std::size_t gainedStride() const noexcept { return detectWindow - 1 + chunk; }
    double reduction(std::uint64_t f) const noexcept { return envelope.gain(f) * dip[f & mask]; }
    double sampleAt(std::uint64_t f, int c) const noexcept {
        return input[(f & mask) * static_cast<std::uint64_t>(channels) + static_cast<std::uint64_t>(c)];
    }

    // Takes `frames` frames from `data` starting at frame `offset` of the call
    // (null: silence), at most up to the end of the current chunk.
    template <typename Src>
    void take(Src data, std::uint64_t offset, std::uint64_t frames, bool isReal) noexcept;
    void detectChunk() noexcept;
    void checkChunk(std::uint64_t begin) noexcept;
    void advance() noexcept;
    // Writes the stream's frames [written, written + frames) to out.
    template <typename T>
    void write(std::uint64_t frames, T* out, double* gains, std::uint64_t skipBefore) noexcept;

private:
    // Lowers the demands of the frames of every window of `design` ending in
    // the chunk from `begin` whose peak is above the target.
    void demand(std::uint64_t begin, const std::vector<float>& peak, std::size_t length) noexcept;
    // Output of frames [from - window, to) as floats, the check's input; the
    // largest sample magnitude of [from, to) in `sampleMax`.
    void fillOutput(std::uint64_t from, std::uint64_t to, double& sampleMax) noexcept;
    void primeCheck(std::uint64_t from) noexcept;
};

}  // namespace phonalis::detail

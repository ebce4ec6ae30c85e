#include <algorithm>
#include <stdexcept>
#include <string>
#include <variant>

#include "meter/meter_feed.hpp"
#include "phonalis/programme.hpp"
#include "programme/curve_recorder.hpp"
#include "programme/frame_offset.hpp"
#include "programme/programme_state.hpp"
#include "programme/ring_energies.hpp"
#include "programme/window_maxima.hpp"
#include "signal/fp_mode_guard.hpp"
#include "signal/frame_access.hpp"

namespace phonalis {

namespace {

// Frames are fed to the meter in pieces that end on the meter's 100 ms block
// steps, so that every ring position is read right after it was written,
// while it is still in the cache, and the meter still sees whole sub-blocks
// (which it sums while filtering). Through the worker pool a piece may span up
// to a second wherever the call ends, so that a call is seldom split and
// handed over twice.
constexpr std::uint64_t subBlocksPerPiece = 1;
constexpr std::uint64_t subBlocksPerPieceMT = 10;
// The samples whose peaks a call takes ahead of its pieces' other steps.
constexpr std::size_t lookaheadBytes = std::size_t{16} << 20;

void checkOptions(int channels, const ProgrammeOptions& options) {
    if (!options.roles.empty() && options.roles.size() != static_cast<std::size_t>(channels)) {
        throw std::invalid_argument("ProgrammeOptions::roles: " + std::to_string(options.roles.size()) +
                                    " roles given for " + std::to_string(channels) +
                                    " channels; give one role per channel, or none for the default roles");
    }
    if (options.curveHopMs < minCurveHopMs || options.curveHopMs > maxCurveHopMs) {
        throw std::invalid_argument("ProgrammeOptions::curveHopMs: " + std::to_string(options.curveHopMs) +
                                    " ms is outside the allowed range of " + std::to_string(minCurveHopMs) + " to " +
                                    std::to_string(maxCurveHopMs) + " ms");
    }
}

}  // namespace

namespace detail {

// The rings keep the short-term window, one piece and one slice more, so that
// every window the maxima and curves read is still in them after the piece
// that completes it: the shortest window of whole 100 ms steps (from the
// meter's 3 s on) whose rings hold that.
struct RingChoice {
    std::uint64_t windowMs;
    std::uint64_t frames;
};

RingChoice ringsFor(std::uint64_t rate, std::uint64_t samplesIn100ms, std::uint64_t needed, Mode mode) noexcept {
    std::uint64_t ms = std::max<std::uint64_t>((needed * 1000 + rate - 1) / rate, 3000);
    std::uint64_t frames = MeterFeed::ringFrames(rate, ms, samplesIn100ms, mode);
    while (frames < needed) {
        ms += 100;
        frames = MeterFeed::ringFrames(rate, ms, samplesIn100ms, mode);
    }
    return {ms, frames};
}

MaximaBuffers takeBuffers(ProgrammeStorage* recycled, bool fits) noexcept {
    return fits ? std::move(recycled->maxima) : MaximaBuffers{};
}

ProgrammeState::ProgrammeState(ChannelCount channelCount, SampleRate rate, ProgrammeOptions opts,
                               ProgrammeStorage* recycled)
    : options((checkOptions(channelCount.value(), opts), std::move(opts))),
      meter(MeterFeed::withoutRings(channelCount, rate, ProgrammeMeter::modeFor(options))),
      channels(channelCount.value()),
      sampleRate(rate.value()),
      samplesIn100ms((static_cast<std::uint64_t>(rate.value()) + 5) / 10),
      pieceFrames((options.multithreaded ? subBlocksPerPieceMT : subBlocksPerPiece) * samplesIn100ms),
      maxima(samplesIn100ms, sliceFramesFor(static_cast<std::uint64_t>(rate.value()), samplesIn100ms), pieceFrames,
             takeBuffers(recycled, recycled != nullptr &&
                                       recycled->fits(channelCount.value(), rate.value(), options.multithreaded))) {
    const bool fits =
        recycled != nullptr && recycled->fits(channelCount.value(), rate.value(), options.multithreaded);
    const RingChoice choice = ringsFor(static_cast<std::uint64_t>(rate.value()), samplesIn100ms,
                                       maxima.shorttermFrames() + pieceFrames + samplesIn100ms, meter.getMode());
    MeterFeed feed(meter);
    RingSet rings = fits && recycled->ringFrames == choice.frames
                        ? std::move(recycled->rings)
                        : MeterFeed::newRings(static_cast<std::uint32_t>(channels), choice.frames);
    if (fits) {
        recycled->ringFrames = 0;
    }
    feed.installRings(std::move(rings), choice.frames, choice.windowMs);
    for (std::size_t c = 0; c < options.roles.size(); ++c) {
        meter.setChannel(static_cast<std::uint32_t>(c), options.roles[c]);
    }
    feed.watchSamples();
    if (options.curves) {
        curves.emplace(options.curveHopMs, hopFramesFor(options.curveHopMs, static_cast<std::uint64_t>(rate.value())),
                       static_cast<double>(rate.value()));
    }
}

void ProgrammeState::finish(ProgrammeStorage* keep) {
    if (finishedResult) {
        return;
    }
    finishedResult = measure();
    MaximaBuffers buffers = maxima.release(RingEnergies(meter));
    curves.reset();
    // The rings are most of the meter's memory and nothing reads them once
    // the figures are taken; the rest stays for its queries.
    RingSet rings = MeterFeed(meter).releaseRings();
    if (keep != nullptr) {
        keep->channels = channels;
        keep->sampleRate = sampleRate;
        keep->multithreaded = options.multithreaded;
        keep->ringFrames = rings.frames();
        keep->rings = std::move(rings);
        keep->maxima = std::move(buffers);
    }
}

std::uint64_t ProgrammeState::pieceAt(std::uint64_t fed, std::uint64_t left) const noexcept {
    return std::min(left, options.multithreaded ? pieceFrames : pieceFrames - fed % pieceFrames);
}

// A call goes to the meter piece by piece, each piece's steps in turn: the
// loudness first (the filter), then the true peaks of the same frames, now in
// the cache, then the maxima from the rings. The sample peaks are taken ahead
// for stretches of a few megabytes (each stretch's in one pass, which also
// looks for NaN and infinities), the last piece's again for the meter's
// last-call peaks. The meter's record is the same as after its own addFrames
// of each piece: the steps are independent of each other.
//
// The true-peak step of every piece but the last is bounded by the running
// true peaks and the sample peaks up to the end of the piece's stretch, which
// the programme's peaks, the whole call's, are compared with: nobody reads the
// pieces' own peaks. Interpolated values within that bound change neither the
// programme's true peak nor a channel's, so the step may leave them out
// (Interpolator::processChannelsAbove). The last piece is bounded by its own
// sample peaks, which the meter's last-call queries compare its true peaks
// with.
//
// Should the loudness step throw (only when memory runs out), the peaks are
// still taken over the rest of the call before the exception goes on, as the
// meter's addFrames takes them before its loudness step: the peaks then cover
// the whole call, exactly.
void ProgrammeState::addCall(FrameData data, std::uint64_t frames) {
    MeterFeed m(meter);
    // The sample peaks of the next stretch of the call first (looking for NaN
    // and infinities as well), so that samplePeaks bound the true peaks of
    // every piece in it; a stretch of a few megabytes, which the pieces then
    // read again while it is still in the cache.
    const bool truePeaks = m.truePeaks();
    const std::size_t sampleBytes = std::visit([](auto p) { return sizeof(frame::SampleType<decltype(p)>); }, data);
    const std::uint64_t lookahead =
        std::max<std::uint64_t>(pieceFrames, lookaheadBytes / (sampleBytes * static_cast<std::size_t>(channels)));
    std::uint64_t peaksTaken = 0;
    // The pieces' own sample peaks matter only for the last one (and without
    // true peaks, where the call's were not taken first).
    const auto peaksOf = [&](FrameData piece, std::uint64_t n, bool last) {
        if (!truePeaks) {
            m.samplePeaks(piece, n, m.watchesSamples());
            return;
        }
        if (last) {
            m.samplePeaks(piece, n, false);
        }
        m.boundedTruePeaks(piece, n, last);
    };
    std::uint64_t done = 0;
    while (done < frames) {
        const std::uint64_t piece = pieceAt(maxima.frames(), frames - done);
        const bool last = done + piece == frames;
        {
            // The meter's steps in the meter's floating-point mode; the
            // maxima and curves below run in the caller's, as they do
            // through the worker pool.
            const FpModeGuard fpMode;
            if (truePeaks && done + piece > peaksTaken) {
                // The next stretch starts where the last ended and reaches
                // at least the end of this piece.
                const std::uint64_t from = peaksTaken;
                peaksTaken = std::min(frames, std::max(done + piece, from + lookahead));
                m.samplePeaks(offsetFrames(data, from, channels, planar), peaksTaken - from, m.watchesSamples());
            }
            // Formed after the stretch: planar pieces share one array of
            // channel pointers.
            const FrameData part = offsetFrames(data, done, channels, planar);
            if (hasMode(meter.getMode(), Mode::Momentary)) {
                try {
                    m.loudness(part, piece);
                } catch (...) {
                    peaksOf(part, frames - done, true);
                    throw;
                }
            }
            peaksOf(part, piece, last);
        }
        const RingEnergies rings(meter);
        maxima.commit(piece, rings);
        if (curves) {
            curves->update(maxima, rings);
        }
        done += piece;
    }
}

// Through the worker pool the meter takes each piece whole, its steps side by
// side; only the last piece's own peaks can be read from the meter.
void ProgrammeState::addPieceMT(FrameData data, std::uint64_t frames, bool last) {
    MeterFeed(meter).setLastPeaksUnread(!last);
    meter.addFramesMT(data, static_cast<unsigned long>(frames));
    const RingEnergies rings(meter);
    maxima.commit(frames, rings);
    if (curves) {
        curves->update(maxima, rings);
    }
}

}  // namespace detail

ProgrammeMeter::ProgrammeMeter(ChannelCount channels, SampleRate sampleRate, ProgrammeOptions options)
    : state_(std::make_unique<detail::ProgrammeState>(channels, sampleRate, std::move(options))) {}

ProgrammeMeter::ProgrammeMeter(ChannelCount channels, SampleRate sampleRate, ProgrammeOptions options,
                               ProgrammeRecycler& recycler)
    : state_(std::make_unique<detail::ProgrammeState>(channels, sampleRate, std::move(options),
                                                      recycler.storage_.get())) {}

ProgrammeRecycler::ProgrammeRecycler() noexcept = default;
ProgrammeRecycler::ProgrammeRecycler(ProgrammeRecycler&& other) noexcept = default;
ProgrammeRecycler& ProgrammeRecycler::operator=(ProgrammeRecycler&& other) noexcept = default;
ProgrammeRecycler::~ProgrammeRecycler() = default;

std::size_t ProgrammeRecycler::heldBytes() const noexcept { return storage_ ? storage_->bytes() : 0; }

ProgrammeMeter::ProgrammeMeter(ProgrammeMeter&& other) noexcept = default;
ProgrammeMeter& ProgrammeMeter::operator=(ProgrammeMeter&& other) noexcept = default;
ProgrammeMeter::~ProgrammeMeter() = default;

detail::ProgrammeState& ProgrammeMeter::state() const {
    if (!state_) {
        throw std::logic_error("ProgrammeMeter: this measurement was moved from; assign a measurement to it");
    }
    return *state_;
}

Mode ProgrammeMeter::modeFor(const ProgrammeOptions& options) noexcept {
    Mode mode = Mode::Shortterm | Mode::Global | Mode::Range;
    mode = mode | (options.truePeak ? Mode::TruePeak : Mode::SamplePeak);
    if (options.histogram) {
        mode = mode | Mode::Histogram;
    }
    return mode;
}

void ProgrammeMeter::addFrames(FrameData data, std::uint64_t frames) {
    detail::ProgrammeState& s = state();
    if (s.finishedResult) {
        throw std::logic_error(
            "ProgrammeMeter::addFrames: the measurement was finished; measure further audio with a new "
            "ProgrammeMeter");
    }
    const int channels = s.channels;
    detail::requireSamples("ProgrammeMeter::addFrames", data, frames, channels);
    if (!s.options.multithreaded) {
        s.addCall(data, frames);
        return;
    }
    std::uint64_t done = 0;
    while (done < frames) {
        const std::uint64_t piece = s.pieceAt(s.maxima.frames(), frames - done);
        s.addPieceMT(detail::offsetFrames(data, done, channels, s.planar), piece, done + piece == frames);
        done += piece;
    }
}

ProgrammeResult ProgrammeMeter::result() const {
    const detail::ProgrammeState& s = state();
    if (s.finishedResult) {
        return *s.finishedResult;
    }
    return s.measure();
}

ProgrammeResult ProgrammeMeter::finish() {
    detail::ProgrammeState& s = state();
    s.finish(nullptr);
    return *s.finishedResult;
}

ProgrammeResult ProgrammeMeter::finish(ProgrammeRecycler& recycler) {
    detail::ProgrammeState& s = state();
    if (!s.finishedResult) {
        if (!recycler.storage_) {
            recycler.storage_ = std::make_unique<detail::ProgrammeStorage>();
        }
        s.finish(recycler.storage_.get());
    }
    return *s.finishedResult;
}

bool ProgrammeMeter::samplesFinite() const { return !detail::MeterFeed(state().meter).sawNonFinite(); }

bool ProgrammeMeter::finished() const noexcept { return state_ && state_->finishedResult.has_value(); }

const detail::Meter& ProgrammeMeter::meter() const { return state().meter; }
const ProgrammeOptions& ProgrammeMeter::options() const { return state().options; }
int ProgrammeMeter::channels() const { return state().channels; }
long ProgrammeMeter::sampleRate() const { return state().sampleRate; }
std::uint64_t ProgrammeMeter::frames() const { return state().maxima.frames(); }

}  // namespace phonalis

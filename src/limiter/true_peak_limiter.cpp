#include "phonalis/true_peak_limiter.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string>
#include <variant>

#include "limiter/limiter_state.hpp"
#include "phonalis/energy.hpp"
#include "signal/fp_mode_guard.hpp"
#include "signal/frame_access.hpp"
#include "signal/interpolator_designs.hpp"

namespace phonalis {

namespace detail {

namespace {

// The detector aims this far below the ceiling (about 0.00013 dB), which
// covers the rounding of the output to float, of the interpolator's sums and
// the difference between the detector's order of summation and the meter's.
constexpr double targetMargin = 1.52587890625e-05;  // 2^-16
// The check allows up to this far below the ceiling (about 0.00003 dB): two
// orders of the interpolator's twelve or twenty-four float products differ by
// less than 2 x 23 x 2^-24 of their absolute sum, which stays below twice the
// ceiling, so a meter whose ring stands at another position reads no window
// above the ceiling either.
constexpr double checkMargin = 3.814697265625e-06;  // 2^-18
// Detection skips a chunk whose largest sample, times the largest sum of
// absolute coefficients, stays below the target by more than the rounding of
// a float sum.
constexpr double gateMargin = 1.0 + 3.814697265625e-06;


// The largest |x[k]|, in eight independent lanes so that the loop vectorises
// (a NaN is never taken: the gate then treats the samples as quiet and the
// check, which also never takes one, has nothing to find either).
float largestMagnitude(const float* x, std::size_t n) noexcept {
    float lane[8] = {};
    std::size_t k = 0;
    for (; k + 8 <= n; k += 8) {
        for (std::size_t l = 0; l < 8; ++l) {
            const float a = std::fabs(x[k + l]);
            lane[l] = a > lane[l] ? a : lane[l];
        }
    }
    for (; k < n; ++k) {
        const float a = std::fabs(x[k]);
        lane[0] = a > lane[0] ? a : lane[0];
    }
    float m = 0.0f;
    for (float v : lane) {
        m = v > m ? v : m;
    }
    return m;
}

// The largest amplitude whose level, 20 log10 of it, is at or below `db`:
// what a reader of the meter's figures in dBTP compares with the ceiling.
double amplitudeAtMost(double db) {
    double t = dbToAmplitude(db);
    while (amplitudeToDb(t) > db) {
        t = std::nextafter(t, 0.0);
    }
    for (;;) {
        const double up = std::nextafter(t, std::numeric_limits<double>::infinity());
        if (!(amplitudeToDb(up) <= db)) {
            return t;
        }
        t = up;
    }
}

// The detector's finer design (see LimiterState::fine): the library's
// Hann-windowed sinc of 193 taps at 8x, 24 frames per phase.
constexpr InterpolatorDesign limiterDetectorDesign{193, 8};

std::vector<std::vector<float>> fineDesign() {
    return Interpolator(limiterDetectorDesign.taps, limiterDetectorDesign.factor, 1).phaseFilters;
}

std::optional<Interpolator> meterInterpolator(int channels, long rate) {
    const auto r = static_cast<std::uint64_t>(rate);
    const auto c = static_cast<std::uint32_t>(channels);
    if (r < twiceFromRate) {
        return Interpolator(fourTimesDesign.taps, fourTimesDesign.factor, c);
    }
    if (r < noInterpolatorFromRate) {
        return Interpolator(twiceDesign.taps, twiceDesign.factor, c);
    }
    return std::nullopt;
}

std::size_t powerOfTwoAtLeast(std::uint64_t n) {
    std::size_t p = 1;
    while (p < n) {
        p <<= 1;
    }
    return p;
}

void checkOption(double value, double low, double high, const char* name, const char* unit) {
    if (!(value >= low && value <= high)) {
        char text[160];
        std::snprintf(text, sizeof text, "TruePeakLimiter: %s must be %g to %g %s, got %g", name, low, high, unit,
                      value);
        throw std::invalid_argument(text);
    }
}

const TruePeakLimiterOptions& checkedOptions(const TruePeakLimiterOptions& o) {
    checkOption(o.ceilingDbtp, -60.0, 0.0, "ceilingDbtp", "dBTP");
    checkOption(o.gainDb, -120.0, 120.0, "gainDb", "dB");
    checkOption(o.lookAheadMs, 0.1, 50.0, "lookAheadMs", "ms");
    checkOption(o.releaseMs, 0.0, 10000.0, "releaseMs", "ms");
    return o;
}

std::uint64_t lookAheadFramesOf(double ms, long rate) {
    const long long frames = std::llround(ms * static_cast<double>(rate) / 1000.0);
    return frames < 1 ? 1 : static_cast<std::uint64_t>(frames);
}

std::uint64_t latencyOf(std::size_t chunk, std::size_t window, std::size_t detectWindow, std::uint64_t lookAhead) {
    // A frame is written once the chunk of windows that holds its last window
    // has been checked and no correction from a later chunk can reach it:
    // up to two chunks of waiting for whole chunks, the detector's longest
    // window for its demands to be final, the look-ahead, and one window of
    // the meter's per correction round.
    return 2 * chunk + detectWindow + lookAhead - 4 +
           static_cast<std::uint64_t>(LimiterState::correctionRounds) * (window - 1);
}

}  // namespace

LimiterState::LimiterState(int channels_, long rate_, const TruePeakLimiterOptions& options_)
    : channels(channels_),
      rate(rate_),
      options(checkedOptions(options_)),
      gain(dbToAmplitude(options_.gainDb)),
      ceiling(amplitudeAtMost(options_.ceilingDbtp)),
      checkLimit(ceiling * (1.0 - checkMargin)),
      target(ceiling * (1.0 - targetMargin)),
      above1Db(dbToAmplitude(-1.0)),
      check(meterInterpolator(channels_, rate_)),
      peaks(check ? check->phaseFilters : std::vector<std::vector<float>>{}),
      fine(fineDesign()),
      window(peaks.windowLength()),
      detectWindow(std::max(window, fine.windowLength())),
      chunk(window > 1 ? 4 * window : 64),
      lookAhead(lookAheadFramesOf(options_.lookAheadMs, rate_)),
      latency(latencyOf(chunk, window, detectWindow, lookAhead)),
      mask(powerOfTwoAtLeast(latency + 2 * lookAhead + 4 * chunk + 4 * detectWindow + 8) - 1),
      envelope(lookAhead, options_.releaseMs > 0.0
                              ? std::exp(-1000.0 / (options_.releaseMs * static_cast<double>(rate_)))
                              : 0.0,
               mask + 1),
      input((mask + 1) * static_cast<std::size_t>(channels_), 0.0),
      dip(mask + 1, 1.0),
      real(mask + 1, 0),
      bounds(powerOfTwoAtLeast((mask + 1) / chunk + 2)),
      gained(static_cast<std::size_t>(channels_) * (detectWindow - 1 + chunk), 0.0f),
      windowPeak(chunk, 0.0f),
      finePeak(chunk, 0.0f),
      samplePeak(chunk, 0.0),
      output((chunk + static_cast<std::size_t>(correctionRounds) * (window - 1) + window) *
                 static_cast<std::size_t>(channels_),
             0.0f),
      factor(chunk + static_cast<std::size_t>(correctionRounds) * (window - 1) + window, 1.0) {}

void LimiterState::reset() {
    envelope.reset();
    std::fill(input.begin(), input.end(), 0.0);
    std::fill(dip.begin(), dip.end(), 1.0);
    std::fill(real.begin(), real.end(), 0);
    std::fill(bounds.begin(), bounds.end(), ChunkBound{});
    std::fill(gained.begin(), gained.end(), 0.0f);
    received = detected = checked = written = 0;
    statistics = LimiterStatistics{};
    smallestGain = 1.0;
}

template <typename Src>
void LimiterState::take(Src data, std::uint64_t offset, std::uint64_t frames, bool isReal) noexcept {
    const std::size_t stride = gainedStride();
    const auto ch = static_cast<std::size_t>(channels);
    for (std::uint64_t i = 0; i < frames; ++i) {
        const std::uint64_t f = received + i;
        envelope.open(f);
        dip[f & mask] = 1.0;
        real[f & mask] = isReal ? 1 : 0;
    }
    // Frames never cross the end of a chunk.
    float* g = &gained[detectWindow - 1 + static_cast<std::size_t>(received % chunk)];
    for (std::size_t c = 0; c < ch; ++c, g += stride) {
        for (std::uint64_t i = 0; i < frames; ++i) {
            double v = 0.0;
            if constexpr (!std::is_same_v<Src, std::nullptr_t>) {
                v = frame::scaled(frame::sampleAt(data, ch, c, static_cast<std::size_t>(offset + i)));
            }
            input[((received + i) & mask) * ch + c] = v;
            g[i] = static_cast<float>(v * gain);
        }
    }
    received += frames;
}

void LimiterState::demand(std::uint64_t begin, const std::vector<float>& peak, std::size_t length) noexcept {
    for (std::size_t j = 0; j < chunk; ++j) {
        const auto v = static_cast<double>(peak[j]);
        if (v > target) {
            const double r = target / v;
            const std::uint64_t m = begin + j;
            for (std::uint64_t f = m + 1 >= length ? m + 1 - length : 0; f <= m; ++f) {
                envelope.limitDemand(f, r);
            }
        }
    }
}

void LimiterState::detectChunk() noexcept {
    const std::uint64_t begin = received - chunk;
    const std::size_t stride = gainedStride();
    const auto ch = static_cast<std::size_t>(channels);
    std::fill(windowPeak.begin(), windowPeak.end(), 0.0f);
    std::fill(finePeak.begin(), finePeak.end(), 0.0f);
    double meterBound = 0.0;  // the largest meter's window, or a bound on it
    float largest = 0.0f;
    bool interpolated = false;
    // Groups of windows whose frames stay below what could reach the target,
    // the sample times the design's sum of absolute coefficients, are not
    // interpolated.
    constexpr std::size_t group = 16;
    largest = largestMagnitude(gained.data(), gained.size());
    const bool loud = static_cast<double>(largest) * std::max(peaks.bound(), fine.bound()) * gateMargin > target;
    if (!loud) {
        meterBound = static_cast<double>(largest) * peaks.bound() * gateMargin;
    }
    for (std::size_t c = 0; c < ch && loud; ++c) {
        const float* g = &gained[c * stride];
        for (std::size_t j = 0; j < chunk; j += group) {
            const std::size_t n = std::min(group, chunk - j);
            const float m = largestMagnitude(g + j, n + detectWindow - 1);
            const double md = static_cast<double>(m);
            if (md * peaks.bound() * gateMargin > target) {
                peaks.raise(g + (detectWindow - window) + j, n, &windowPeak[j]);
                interpolated = true;
            } else {
                meterBound = std::max(meterBound, md * peaks.bound() * gateMargin);
            }
            if (md * fine.bound() * gateMargin > target) {
                fine.raise(g + (detectWindow - fine.windowLength()) + j, n, &finePeak[j]);
                interpolated = true;
            }
        }
    }
    if (interpolated) {
        demand(begin, windowPeak, window);
        demand(begin, finePeak, fine.windowLength());
        for (std::size_t j = 0; j < chunk; ++j) {
            meterBound = std::max(meterBound, static_cast<double>(windowPeak[j]));
            double s = 0.0;
            for (std::size_t c = 0; c < ch; ++c) {
                s = std::max(s, std::fabs(sampleAt(begin + j, static_cast<int>(c)) * gain));
            }
            if (s > target) {
                envelope.limitDemand(begin + j, target / s);
            }
        }
    }
    // A float rounded from the gained sample is within half a unit of it.
    const double sample = static_cast<double>(largest) * (1.0 + 1.1920928955078125e-07);
    bounds[(begin / chunk) & (bounds.size() - 1)] = {std::max(meterBound, sample), sample};
    for (std::size_t c = 0; c < ch; ++c) {
        float* g = &gained[c * stride];
        std::copy(g + chunk, g + chunk + detectWindow - 1, g);
    }
    detected = received;
}

void LimiterState::advance() noexcept {
    if (detected + 1 >= detectWindow) {
        envelope.compute(detected + 1 - detectWindow);
    }
    while (checked + chunk <= envelope.computedEnd()) {
        checkChunk(checked);
        checked += chunk;
    }
}

void LimiterState::fillOutput(std::uint64_t from, std::uint64_t to, double& sampleMax) noexcept {
    const auto ch = static_cast<std::size_t>(channels);
    float* out = output.data();
    sampleMax = 0.0;
    // Frames before the start are silence.
    const std::uint64_t first = from >= window ? from - window : 0;
    for (std::uint64_t k = 0; k < window - (from - first); ++k) {
        for (std::size_t c = 0; c < ch; ++c) {
            *out++ = 0.0f;
        }
    }
    for (std::uint64_t f = first; f < to; ++f) {
        const double r = gain * reduction(f);
        for (std::size_t c = 0; c < ch; ++c) {
            const double y = sampleAt(f, static_cast<int>(c)) * r;
            const auto yf = static_cast<float>(y);
            *out++ = yf;
            if (f >= from) {
                const double m = std::max(std::fabs(y), std::fabs(static_cast<double>(yf)));
                sampleMax = m > sampleMax ? m : sampleMax;
            }
        }
    }
}

void LimiterState::primeCheck(std::uint64_t from) noexcept {
    // The meter's ring holds frame f at position f mod window; the frames
    // before `from` are output[0 .. window - 1].
    const auto ch = static_cast<std::size_t>(channels);
    for (std::size_t c = 0; c < ch; ++c) {
        Interpolator::ChannelState& s = check->channelStates[c];
        for (std::size_t k = 0; k < window; ++k) {
            // Frame from - window + k sits at position (from + k) mod window.
            s.history[(from + k) % window] = output[k * ch + c];
        }
        s.writeIndex = from % window;
    }
}

void LimiterState::checkChunk(std::uint64_t begin) noexcept {
    const std::uint64_t end = begin + chunk;
    const std::uint64_t firstFrame = begin + 1 >= window ? begin + 1 - window : 0;
    {
        // The output of a window is its gained input's window times the
        // largest gain on its frames, less at most the spread of the gains
        // times the design's sum of absolute coefficients times the largest
        // sample: a chunk whose bound stays below the limit needs no check.
        double most = 0.0;
        double least = 1.0;
        for (std::uint64_t f = firstFrame; f < end; ++f) {
            const double g = reduction(f);
            most = g > most ? g : most;
            least = g < least ? g : least;
        }
        const ChunkBound& b = bounds[(begin / chunk) & (bounds.size() - 1)];
        const double spread = (most - least) * peaks.bound() * b.sample;
        const double rounding = checkMargin * peaks.bound() * b.sample * most;
        if (most * b.window + spread + rounding <= checkLimit && most * b.sample <= checkLimit) {
            return;
        }
    }
    const auto ch = static_cast<std::size_t>(channels);
    // Frames already written are final; so are frames before the stream.
    const std::uint64_t frozen = written > latency ? written - latency : 0;
    const std::uint64_t factorBase = end - factor.size();
    std::uint64_t from = begin;
    for (int round = 0;; ++round) {
        double sampleMax = 0.0;
        fillOutput(from, end, sampleMax);
        double interpolated = 0.0;
        if (check) {
            primeCheck(from);
            check->processChannels(static_cast<const float*>(&output[window * ch]), end - from, 0, ch);
            interpolated = check->peak();
        }
        if (interpolated <= checkLimit && sampleMax <= checkLimit) {
            return;
        }
        // Find the windows above the limit, one frame at a time.
        const bool last = round == correctionRounds;
        std::uint64_t lowest = end;
        if (check) {
            primeCheck(from);
        }
        for (std::uint64_t m = from; m < end; ++m) {
            const float* frame = &output[(window + (m - from)) * ch];
            double v = 0.0;
            if (check) {
                check->processChannels(frame, 1, 0, ch);
                v = check->peak();
            }
            double s = 0.0;
            const double r = gain * reduction(m);
            for (std::size_t c = 0; c < ch; ++c) {
                const double y = sampleAt(m, static_cast<int>(c)) * r;
                s = std::max({s, std::fabs(y), std::fabs(static_cast<double>(static_cast<float>(y)))});
            }
            if (v <= checkLimit && s <= checkLimit) {
                continue;
            }
            if (last) {
                ++statistics.unmetWindows;
                continue;
            }
            ++statistics.corrections;
            if (v > checkLimit) {
                double a = target / v;
                if (round >= excessRounds) {
                    double bound = 0.0;
                    for (std::size_t c = 0; c < ch; ++c) {
                        bound = std::max(bound, peaks.absoluteBound(&output[(m - from + 1) * ch + c], ch));
                    }
                    a = bound > 0.0 ? target / bound : a;
                }
                const std::uint64_t first = m + 1 >= window ? m + 1 - window : 0;
                if (first < frozen) {
                    ++statistics.unmetWindows;
                }
                for (std::uint64_t f = std::max(first, frozen); f <= m; ++f) {
                    double& slot = factor[f - factorBase];
                    slot = a < slot ? a : slot;
                }
                lowest = std::min(lowest, std::max(first, frozen));
            }
            if (s > checkLimit) {
                double& slot = factor[m - factorBase];
                const double a = target / s;
                slot = a < slot ? a : slot;
                lowest = std::min(lowest, m);
            }
        }
        if (last) {
            return;
        }
        for (std::uint64_t f = lowest; f < end; ++f) {
            double& slot = factor[f - factorBase];
            if (slot < 1.0) {
                dip[f & mask] *= slot;
            }
            slot = 1.0;
        }
        from = std::min(from, lowest);
    }
}

template <typename T>
void LimiterState::write(std::uint64_t frames, T* out, double* gains, std::uint64_t skipBefore) noexcept {
    const auto ch = static_cast<std::size_t>(channels);
    // Counted in locals: the output may alias nothing of this, but the
    // compiler cannot know.
    LimiterStatistics st = statistics;
    double smallest = smallestGain;
    for (std::uint64_t i = 0; i < frames; ++i) {
        const std::uint64_t s = written + i;
        if (s < skipBefore) {
            continue;
        }
        if (s < latency) {
            std::fill(out, out + ch, T(0));
            out += ch;
            if (gains) {
                *gains++ = 1.0;
            }
            continue;
        }
        const std::uint64_t f = s - latency;
        const double g = reduction(f);
        const double r = gain * g;
        const double* x = &input[(f & mask) * ch];
        for (std::size_t c = 0; c < ch; ++c) {
            out[c] = static_cast<T>(x[c] * r);
        }
        out += ch;
        if (gains) {
            *gains++ = g;
        }
        if (real[f & mask]) {
            ++st.frames;
            if (g < 1.0) {
                ++st.reducedFrames;
                smallest = g < smallest ? g : smallest;
                st.framesAbove1Db += g < above1Db ? 1 : 0;
            }
        }
    }
    statistics = st;
    smallestGain = smallest;
    written += frames;
}

}  // namespace detail

namespace {

template <typename T>
void runLimiter(detail::LimiterState& s, FrameData data, std::uint64_t frames, T* out, double* gains,
                bool aligned, bool silence) {
    const FpModeGuard fpMode;
    const auto ch = static_cast<std::size_t>(s.channels);
    const std::uint64_t skipBefore = aligned ? s.latency : 0;
    std::uint64_t offset = 0;
    while (offset < frames) {
        const std::uint64_t n = std::min<std::uint64_t>(frames - offset, s.chunk - s.received % s.chunk);
        if (silence) {
            s.take(nullptr, 0, n, false);
        } else {
            std::visit([&](auto src) { s.take(src, offset, n, true); }, data);
        }
        if (s.received % s.chunk == 0) {
            s.detectChunk();
            s.advance();
        }
        // Written frames must be final: every window they lie in checked and
        // out of reach of the corrections still to come.
        const std::uint64_t lastStream = s.written + n;  // one past the last stream frame written now
        if (lastStream > s.latency) {
            const std::uint64_t lastFrame = lastStream - 1 - s.latency;
            const std::uint64_t reach = static_cast<std::uint64_t>(detail::LimiterState::correctionRounds) *
                                        (s.window - 1);
            if (lastFrame + reach >= s.checked) {
                throw std::logic_error("TruePeakLimiter: a frame would leave before it is final");
            }
        }
        const std::uint64_t before = s.written;
        s.write(n, out, gains, skipBefore);
        const std::uint64_t skipped = before < skipBefore ? std::min(skipBefore - before, n) : 0;
        out += (n - skipped) * ch;
        if (gains) {
            gains += n - skipped;
        }
        offset += n;
    }
}

void requireSamples(bool present, std::uint64_t frames, const char* what) {
    if (!present && frames > 0) {
        throw std::invalid_argument(std::string("TruePeakLimiter: null ") + what + " with frames");
    }
}

bool present(const FrameData& data) {
    return std::visit([](auto p) { return p != nullptr; }, data);
}

LimiterStatistics finished(detail::LimiterState& s) {
    LimiterStatistics st = s.statistics;
    st.maxReductionDb = s.smallestGain < 1.0 ? -amplitudeToDb(s.smallestGain) : 0.0;
    if (s.smallestGain <= 0.0) {
        st.maxReductionDb = std::numeric_limits<double>::infinity();
    }
    st.secondsAbove1Db = static_cast<double>(st.framesAbove1Db) / static_cast<double>(s.rate);
    return st;
}

template <typename T>
LimiterStatistics limitWhole(FrameData data, std::uint64_t frames, ChannelCount channels, SampleRate rate,
                             const TruePeakLimiterOptions& options, T* out, double* gains) {
    requireSamples(present(data), frames, "samples");
    requireSamples(out != nullptr, frames, "output");
    detail::LimiterState s(channels.value(), rate.value(), options);
    if (frames == 0) {
        return finished(s);
    }
    runLimiter(s, data, frames, out, gains, true, false);
    const auto ch = static_cast<std::uint64_t>(s.channels);
    const std::uint64_t done = frames > s.latency ? frames - s.latency : 0;  // aligned frames written so far
    runLimiter(s, data, s.latency, out + done * ch, gains ? gains + done : nullptr, true, true);
    return finished(s);
}

}  // namespace

TruePeakLimiter::TruePeakLimiter(ChannelCount channels, SampleRate rate, const TruePeakLimiterOptions& options)
    : state_(std::make_unique<detail::LimiterState>(channels.value(), rate.value(), options)) {}

TruePeakLimiter::TruePeakLimiter(TruePeakLimiter&& other) noexcept = default;
TruePeakLimiter& TruePeakLimiter::operator=(TruePeakLimiter&& other) noexcept = default;
TruePeakLimiter::~TruePeakLimiter() = default;

detail::LimiterState& TruePeakLimiter::state() const {
    if (!state_) {
        throw std::logic_error("TruePeakLimiter: used after it was moved from");
    }
    return *state_;
}

std::uint64_t TruePeakLimiter::latency() const { return state().latency; }
std::uint64_t TruePeakLimiter::lookAheadFrames() const { return state().lookAhead; }
const TruePeakLimiterOptions& TruePeakLimiter::options() const { return state().options; }
int TruePeakLimiter::channels() const { return state().channels; }
long TruePeakLimiter::sampleRate() const { return state().rate; }
void TruePeakLimiter::reset() { state().reset(); }
LimiterStatistics TruePeakLimiter::statistics() const { return finished(state()); }

void TruePeakLimiter::process(FrameData data, std::uint64_t frames, float* out, double* gains) {
    requireSamples(present(data), frames, "samples");
    requireSamples(out != nullptr, frames, "output");
    runLimiter(state(), data, frames, out, gains, false, false);
}

void TruePeakLimiter::process(FrameData data, std::uint64_t frames, double* out, double* gains) {
    requireSamples(present(data), frames, "samples");
    requireSamples(out != nullptr, frames, "output");
    runLimiter(state(), data, frames, out, gains, false, false);
}

void TruePeakLimiter::flush(float* out, double* gains) {
    detail::LimiterState& s = state();
    requireSamples(out != nullptr, s.latency, "output");
    runLimiter(s, FrameData(static_cast<const float*>(nullptr)), s.latency, out, gains, false, true);
}

void TruePeakLimiter::flush(double* out, double* gains) {
    detail::LimiterState& s = state();
    requireSamples(out != nullptr, s.latency, "output");
    runLimiter(s, FrameData(static_cast<const float*>(nullptr)), s.latency, out, gains, false, true);
}

LimiterStatistics limitProgramme(FrameData data, std::uint64_t frames, ChannelCount channels, SampleRate rate,
                                 const TruePeakLimiterOptions& options, float* out, double* gains) {
    return limitWhole(data, frames, channels, rate, options, out, gains);
}

LimiterStatistics limitProgramme(FrameData data, std::uint64_t frames, ChannelCount channels, SampleRate rate,
                                 const TruePeakLimiterOptions& options, double* out, double* gains) {
    return limitWhole(data, frames, channels, rate, options, out, gains);
}

}  // namespace phonalis

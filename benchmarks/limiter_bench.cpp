// The true-peak limiter's cost against one plain measurement: a 60-minute
// stereo programme at 48 kHz (one podcast-like minute at about -22 LUFS with
// peaks at -3 dBTP, fed sixty times), normalised to -16 LUFS under -1 dBTP.
//
//   measure:        ProgrammeMeter with true peak, as phonalis.measure
//   limit:          TruePeakLimiter alone, in 16384-frame blocks
//   limit+measure:  one pass of the normalisation: the limiter and the
//                   meter (integrated loudness and true peak) on its output
//   normalise:      normaliseWithLimiter, every pass
//
// CPU time of the calling thread, best of `rounds`.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <random>
#include <vector>

#include <phonalis/normalisation.hpp>
#include <phonalis/phonalis.hpp>

namespace {

constexpr long rate = 48000;
constexpr int channels = 2;
// Sixty seconds are 2,880,000 frames, so each pass over the minute gives 175 full blocks and a
// last one of 12,800 frames.
constexpr std::size_t block = 16384;
constexpr std::size_t pieceSeconds = 60;
constexpr int repeats = 60;
constexpr int rounds = 3;

// Only the difference of two readings taken on the same thread means anything; work done on other
// threads is not counted.
double cpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// Syllables of voiced, filtered noise with pauses, and plosives: short bursts
// with a sharp attack at some syllable starts.
void podcastMinute(std::vector<float>& speech, std::vector<float>& plosives) {
    // The fixed seed gives every run the same programme, so timings from separate runs can be
    // compared.
    std::mt19937 rng(11);
    std::normal_distribution<double> gauss(0.0, 1.0);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    const std::size_t frames = pieceSeconds * rate;
    speech.assign(frames * channels, 0.0f);
    plosives.assign(frames * channels, 0.0f);
    std::size_t j = 0;
    double low = 0.0;
    while (j < frames) {
        // A syllable lasts 0.08 to 0.30 s, that is 3,840 to 14,400 frames, and its level lies
        // between 0 and -6 dB (factor 1.0 down to about 0.5).
        const auto length = static_cast<std::size_t>((0.08 + 0.22 * uniform(rng)) * rate);
        const double level = std::pow(10.0, (-6.0 * uniform(rng)) / 20.0);
        const double f0 = 100.0 + 100.0 * uniform(rng);
        if (uniform(rng) < 0.15) {
            const double sign = uniform(rng) < 0.5 ? -1.0 : 1.0;
            // The burst spans 5 ms (240 frames) and decays with a time constant of 38.4 frames, to
            // about 0.002 of its start. It must be written before the syllable loop, which
            // advances j, so that both begin on the same frame.
            for (std::size_t k = 0; k < rate / 200 && j + k < frames; ++k) {
                const double v = sign * std::exp(-static_cast<double>(k) / (0.0008 * rate)) * (0.6 + 0.4 * gauss(rng));
                for (int c = 0; c < channels; ++c) {
                    plosives[(j + k) * channels + static_cast<std::size_t>(c)] = static_cast<float>(v);
                }
            }
        }
        // The squared sine starts at zero and returns close to it, so syllables join the pauses
        // without a click. The filter state low carries over from one syllable to the next.
        for (std::size_t k = 0; k < length && j < frames; ++k, ++j) {
            const double shape = std::pow(std::sin(3.141592653589793 * static_cast<double>(k) / static_cast<double>(length)), 2);
            low = 0.85 * low + 0.15 * gauss(rng);
            const double t = static_cast<double>(j) / rate;
            const double voiced = std::sin(2 * 3.141592653589793 * f0 * t) + 0.5 * std::sin(4 * 3.141592653589793 * f0 * t);
            const double v = level * shape * (0.6 * voiced + 1.5 * low);
            for (int c = 0; c < channels; ++c) {
                speech[j * channels + static_cast<std::size_t>(c)] = static_cast<float>(v * (c == 0 ? 1.0 : 0.9));
            }
        }
        // One pause in ten lasts 0.8 to 1.8 s, the others 0.03 to 0.23 s. This may move j past the
        // end, which simply stops the outer loop; skipped frames keep the zeros from assign.
        j += static_cast<std::size_t>((uniform(rng) < 0.1 ? 0.8 + uniform(rng) : 0.03 + 0.2 * uniform(rng)) * rate);
    }
}

phonalis::ProgrammeResult measured(const std::vector<float>& x) {
    phonalis::ProgrammeMeter m(channels, rate);
    m.addFrames(phonalis::FrameData(x.data()), x.size() / channels);
    return m.finish();
}

// Speech at -22 LUFS, plosives scaled until the true peak reads -3 dBTP.
std::vector<float> podcast() {
    std::vector<float> speech;
    std::vector<float> plosives;
    podcastMinute(speech, plosives);
    // The gain comes from the speech alone: a reading of -20 LUFS gives -2 dB, a factor of 0.79.
    // Plosives are added later and can shift the loudness of the mix, so main measures the
    // finished piece again.
    const double loudness = measured(speech).integratedLufs;
    const auto s = static_cast<float>(std::pow(10.0, (-22.0 - loudness) / 20.0));
    for (float& v : speech) {
        v *= s;
    }
    std::vector<float> x(speech.size());
    double p = 0.3;
    // The speech under a plosive does not scale with p, so one correction cannot hit the peak
    // exactly and the step is repeated, a fixed six times with no tolerance test. A reading of -6
    // dBTP, for example, multiplies p by 1.41.
    for (int i = 0; i < 6; ++i) {
        for (std::size_t k = 0; k < x.size(); ++k) {
            // Each round mixes afresh from the unscaled plosives; scaling x in place would
            // compound the factors and change the speech level too.
            x[k] = speech[k] + static_cast<float>(p) * plosives[k];
        }
        p *= std::pow(10.0, (-3.0 - measured(x).truePeakDbtp) / 20.0);
    }
    return x;
}

// Other load can only add to a round's time, so the minimum is the steadiest figure. Since run is
// called several times, it must build its own meter or limiter; results it captures are those of
// the last round.
template <typename F>
double best(F&& run) {
    double t = 1e300;
    for (int r = 0; r < rounds; ++r) {
        const double start = cpuSeconds();
        run();
        t = std::min(t, cpuSeconds() - start);
    }
    return t;
}

template <typename Sink>
void feed(const std::vector<float>& piece, Sink&& sink) {
    const std::size_t frames = piece.size() / channels;
    for (int r = 0; r < repeats; ++r) {
        // Blocks restart at each repetition, so none spans the seam between two copies of the
        // minute. The sink gets a pointer into piece and a count of frames, not samples.
        for (std::size_t f = 0; f < frames; f += block) {
            const std::size_t n = std::min(block, frames - f);
            sink(phonalis::FrameData(piece.data() + f * channels), n);
        }
    }
}

}  // namespace

int main() {
    const std::vector<float> piece = podcast();
    const phonalis::ProgrammeResult minute = measured(piece);
    // The number of repeats equals the minutes only while pieceSeconds is 60.
    std::printf("programme: %d minutes stereo 48 kHz, %.2f LUFS, %.2f dBTP\n", repeats, minute.integratedLufs,
                minute.truePeakDbtp);

    phonalis::ProgrammeResult whole;
    // This stage has to run first: the limiter's gain and the normalisation below both use whole.
    const double measure = best([&] {
        phonalis::ProgrammeMeter m(channels, rate);
        feed(piece, [&](phonalis::FrameData d, std::size_t n) { m.addFrames(d, n); });
        whole = m.finish();
    });

    phonalis::TruePeakLimiterOptions o;
    // At -22 LUFS the gain is +6 dB, which would lift peaks of -3 dBTP to +3 dBTP, so the limiter
    // has real work to do.
    o.gainDb = -16.0 - whole.integratedLufs;
    // One block of output is enough because feed never hands over more than block frames; each
    // call overwrites the previous output.
    std::vector<float> out(block * channels);
    phonalis::LimiterStatistics stats;
    const double limit = best([&] {
        phonalis::TruePeakLimiter l(channels, rate, o);
        feed(piece, [&](phonalis::FrameData d, std::size_t n) { l.process(d, n, out.data()); });
        stats = l.statistics();
    });
    double passLufs = 0.0;
    const double limitMeasure = best([&] {
        phonalis::TruePeakLimiter l(channels, rate, o);
        phonalis::detail::Meter m(channels, rate, phonalis::Mode::Global | phonalis::Mode::TruePeak);
        feed(piece, [&](phonalis::FrameData d, std::size_t n) {
            // The limiter must fill out before the meter reads it, and the next call overwrites
            // it.
            l.process(d, n, out.data());
            m.addFrames(phonalis::FrameData(static_cast<const float*>(out.data())), n);
        });
        passLufs = m.loudnessGlobal();
    });

    phonalis::LimitedNormalisationOptions n;
    n.targetLufs = -16.0;
    n.ceilingDbtp = -1.0;
    phonalis::LimitedNormalisation result;
    // The replay can be called once per pass and delivers the same frames each time. It refers to
    // piece, which must outlive it.
    const phonalis::ProgrammeReplay replay = [&](const phonalis::FrameSink& sink) { feed(piece, sink); };
    // The measurement in whole is made beforehand, so its cost is not part of this time.
    const double normalise = best([&] {
        result = phonalis::normaliseWithLimiter(replay, channels, rate, whole, n, phonalis::LimitedOutput<float>{});
    });

    std::printf("measure            %7.3f s\n", measure);
    std::printf("limit              %7.3f s  %.2fx measure\n", limit, limit / measure);
    std::printf("limit+measure      %7.3f s  %.2fx measure (one pass: %.2f LUFS)\n", limitMeasure,
                limitMeasure / measure, passLufs);
    std::printf("normalise          %7.3f s  %.2fx measure, %d passes: gain %+.2f dB, %.2f LUFS, %.2f dBTP\n",
                normalise, normalise / measure, result.passes, result.gainDb, result.integratedLufs,
                result.truePeakDbtp);
    // The share of time divides by 60 repeats of 60 s, so 36 s above 1 dB prints as 1 %. The 60.0
    // is written out and has to follow any change to pieceSeconds.
    std::printf("limiting: max %.2f dB, %.1f s above 1 dB (%.2f %% of the time), %.1f %% of frames reduced, "
                "%llu corrections, %llu unmet\n",
                result.limiter.maxReductionDb, result.limiter.secondsAbove1Db,
                100.0 * result.limiter.secondsAbove1Db / (repeats * 60.0),
                100.0 * static_cast<double>(result.limiter.reducedFrames) / static_cast<double>(result.limiter.frames),
                static_cast<unsigned long long>(result.limiter.corrections),
                static_cast<unsigned long long>(result.limiter.unmetWindows));
    (void)stats;
    return 0;
}

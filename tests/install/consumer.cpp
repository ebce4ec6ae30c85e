// A user's program built against the installed library with nothing but
// <phonalis/phonalis.hpp>: it measures the EBU reference tone (1 kHz stereo at
// -23 dBFS) and calls one function of every public header, and exits 0 when
// the tone reads -23.0 LUFS within 0.1 LU and every call answers as expected.
#include <phonalis/phonalis.hpp>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

// Counts failed calls to the local check(); main turns it into the exit status at the end.
int failures = 0;

// Records a failure and returns, so one run names every check that failed instead of stopping at
// the first.
void check(bool ok, const char* what) {
    if (!ok) {
        std::printf("failed: %s\n", what);
        ++failures;
    }
}

}  // namespace

int main() {
    const long rate = 48000;
    // Interleaved stereo: 48000 frames/s * 10 s * 2 channels = 960000 floats, or 480000 frames.
    std::vector<float> tone(static_cast<std::size_t>(rate) * 10 * 2);
    // About 0.0708 at the peak of the sine. Each channel has half the squared amplitude as its
    // mean square, so the two together sum to -23 dB, and the K-weighting gain at 1 kHz roughly
    // cancels the -0.691 offset of the loudness formula.
    const double amplitude = std::pow(10.0, -23.0 / 20.0);
    for (std::size_t j = 0; j < tone.size() / 2; ++j) {
        // The product is already a double when it reaches j, so j / rate is never an integer
        // division.
        const auto v = static_cast<float>(amplitude * std::sin(2.0 * 3.141592653589793 * 1000.0 * j / rate));
        tone[2 * j] = tone[2 * j + 1] = v;
    }
    const std::size_t frames = tone.size() / 2;
    const phonalis::FrameData data = static_cast<const float*>(tone.data());

    // meter.hpp, types.hpp
    phonalis::Meter meter(2, rate, phonalis::Mode::Global | phonalis::Mode::Range);
    meter.addFrames(data, frames);
    const double lufs = meter.loudnessGlobal();
    std::printf("%.2f LUFS\n", lufs);
    // A NaN loudness fails here too, since its comparison with 0.1 is false.
    check(std::fabs(lufs + 23.0) <= 0.1, "Meter::loudnessGlobal");
    // Momentary was not asked for by name; the modes given to the constructor have to bring it in.
    check(phonalis::hasMode(meter.getMode(), phonalis::Mode::Momentary), "hasMode");

    // energy.hpp, calculator.hpp, block_list_calculator.hpp, histogram_calculator.hpp
    check(phonalis::energyToLoudness(1.0) == -0.691, "energyToLoudness");
    phonalis::BlockListCalculator blocks;
    blocks.addBlock(1.0);
    blocks.addBlock(3.0);
    const phonalis::BS1770Calculator& calculator = blocks;
    check(calculator.blockCountAndSum().count == 2, "BS1770Calculator::blockCountAndSum");
    // Unsorted, so that the median 3.0 differs from the element in the middle position, 1.0.
    std::vector<double> values{4.0, 1.0, 3.0};
    check(phonalis::medianInPlace(values) == 3.0, "medianInPlace");
    phonalis::HistogramCalculator histogram;
    histogram.addBlock(1.0);
    check(histogram.blockCountAndSum().count == 1, "HistogramCalculator::addBlock");

    // k_filter.hpp, interpolator.hpp, sample_check.hpp
    check(phonalis::kWeightingStable(rate), "kWeightingStable");
    phonalis::Interpolator interpolator(49, 4, 2);
    interpolator.process(static_cast<const float*>(tone.data()), 480, 0);
    check(interpolator.peak(0) > 0.0, "Interpolator::process");
    // With every sample finite, the expected answer is the frame count, one past the last index.
    check(phonalis::firstNonFiniteFrame(data, frames, 2) == frames, "firstNonFiniteFrame");

    // channel_layout.hpp, programme.hpp, normalisation.hpp, meter_state.hpp
    phonalis::ProgrammeOptions options;
    options.roles = phonalis::ChannelLayout::named("2.0").roles();
    phonalis::ProgrammeMeter programme(2, rate, options);
    programme.addFrames(data, frames);
    const phonalis::ProgrammeResult result = programme.finish();
    check(std::fabs(result.integratedLufs + 23.0) <= 0.1, "ProgrammeMeter::finish");
    const phonalis::NormalisationGain gain = phonalis::normalisationGain(result, -24.0, -1.0);
    // From -23 to the -24 target is a gain of -1 dB, hence the + 1.0.
    check(std::fabs(gain.gainDb + 1.0) <= 0.1, "normalisationGain");
    const phonalis::MeterState state = phonalis::MeterState::fromProgramme(programme);
    const phonalis::MeterState back = phonalis::MeterState::fromBytes(state.toBytes());
    // The original and its copy rebuilt from bytes each hold 480000 frames, so the merge must
    // report 960000.
    check(phonalis::mergeStates(std::vector<const phonalis::MeterState*>{&state, &back}).frames() == 2 * frames,
          "mergeStates");

    // audio_reader.hpp, file_measurement.hpp
    try {
        (void)phonalis::measureAudioFile("/nonexistent/phonalis-consumer.wav");
        // Reached only if the call returns without throwing.
        check(false, "measureAudioFile of a missing file");
    } catch (const phonalis::AudioFileError& e) {
        check(std::strcmp(e.what(), "no such file") == 0, "measureAudioFile: AudioFileError's reason");
    }

    // audio_tracks.hpp
    check(phonalis::parseTrackList("1-3") == std::vector<int>{1, 2, 3}, "parseTrackList");

    // audio_digest.hpp, file_transaction.hpp
    phonalis::SampleBlock block;
    block.samples = std::vector<float>(tone.begin(), tone.begin() + 960);
    // Set separately from the samples, so it must agree with them: 960 floats / 2 channels = 480
    // frames.
    block.frames = 480;
    phonalis::AudioDigest digest;
    digest.add(block, 2);
    check(digest.frames() == 480, "AudioDigest::add");
    check(phonalis::flushFolderOf("/nonexistent/phonalis-consumer/x").size() > 0, "flushFolderOf");

    // true_peak_limiter.hpp
    const phonalis::TruePeakLimiter limiter(2, rate);
    check(limiter.latency() > 0, "TruePeakLimiter::latency");

    // delivery.hpp: the tone is 0.2 LU inside EBU R 128's window at most, its true peak far below -1 dBTP.
    const phonalis::Preset* ebu = phonalis::presetNamed("ebu-r128");
    // The null test comes first because the preset is dereferenced after it. The qualified name
    // picks the library's check over the local one.
    check(ebu != nullptr && phonalis::check(result, *ebu).pass, "check against ebu-r128");

    // tags.hpp: the tone at -23 LUFS is 5 dB below ReplayGain's reference; normalised_copy.hpp; printable_text.hpp
    const phonalis::TagFields tags = phonalis::loudnessTags(phonalis::TagFormat::Flac, result);
    // The empty test guards tags[0], and stod reads just the leading number, so text after it does
    // no harm.
    check(!tags.empty() && tags[0].first == "REPLAYGAIN_TRACK_GAIN" && std::fabs(std::stod(tags[0].second) - 5.0) <= 0.1,
          "loudnessTags");
    try {
        (void)phonalis::writeNormalisedCopy("/nonexistent/phonalis-consumer.wav", "/nonexistent/copy.wav", {});
        check(false, "writeNormalisedCopy of a missing file");
    } catch (const phonalis::AudioFileError& e) {
        check(std::strcmp(e.what(), "no such file") == 0, "writeNormalisedCopy: AudioFileError's reason");
    }
    check(phonalis::printableText("a\x01") == "a\\x01", "printableText");
    // figure_text.hpp
    check(phonalis::clockTime(3723.24, "-") == "1:02:03.2", "clockTime");

    // loudness_graph.hpp, qc_report.hpp
    check(phonalis::tickStep(50.0, 8) == 10.0, "tickStep");
    phonalis::ReportSettings settings;
    settings.preset = ebu;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    check(phonalis::reportPage({}, &result, settings).rfind("<!DOCTYPE html>", 0) == 0, "reportPage");
    // The count itself is not returned, as exit statuses are commonly cut to 8 bits and 256
    // failures would read as success.
    return failures == 0 ? 0 : 1;
}

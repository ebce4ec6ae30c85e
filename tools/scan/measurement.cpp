#include "measurement.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <limits>
#include <thread>

#include "audio_reader.hpp"
#include "block_queue.hpp"
#include "report.hpp"
#include "range_bounds.hpp"

namespace phonalis::scan {

namespace {

constexpr std::uint64_t framesPerRead = 16384;
constexpr std::size_t queuedBlocks = 4;
constexpr double minusInfinity = -std::numeric_limits<double>::infinity();


// Feeds frames to a meter in runs of one 100 ms sub-block, so that every run
// ends where the meter makes a block step (the first after 400 ms, then every
// 100 ms), and takes the momentary and short-term loudness at each step.
// Where the meter's 100 ms window is exactly one sub-block (rates whose tenth
// rounds down), it reads only that window after each run and forms the 400 ms
// and 3 s means from the last 4 and 30 sub-block energies: the same loudness
// as the meter's own momentary and short-term queries up to rounding, at a
// thirtieth of the cost of reading 3 s of every channel at every step.
class SteppedFeeder {
public:
    SteppedFeeder(detail::Meter& meter, const MeasureSettings& settings, FileResult& result)
        : meter_(meter),
          settings_(settings),
          result_(result),
          channels_(meter.getChannels()),
          rate_(static_cast<double>(meter.getSampleRate())),
          samplesIn100ms_((static_cast<std::uint64_t>(meter.getSampleRate()) + 5) / 10),
          framesToNextRead_(samplesIn100ms_),
          bySubBlocks_(static_cast<std::uint64_t>(meter.getSampleRate()) * 100 / 1000 == samplesIn100ms_) {}

    void feed(const SampleBlock& block) {
        std::uint64_t at = 0;
        while (at < block.frames) {
            const std::uint64_t run = std::min(block.frames - at, framesToNextRead_);
            const FrameData data = block.frameData(at, channels_);
            if (settings_.multithreaded) {
                meter_.addFramesMT(data, static_cast<unsigned long>(run));
            } else {
                meter_.addFrames(data, run);
            }
            at += run;
            framesFed_ += run;
            framesToNextRead_ -= run;
            if (framesToNextRead_ == 0) {
                subBlockDone();
                framesToNextRead_ = samplesIn100ms_;
            }
        }
    }

    std::uint64_t framesFed() const noexcept { return framesFed_; }

private:
    static constexpr std::size_t momentarySubBlocks = 4;
    static constexpr std::size_t shorttermSubBlocks = 30;

    static double energyOf(double lufs) { return lufs > minusInfinity ? std::pow(10.0, (lufs + 0.691) / 10.0) : 0.0; }

    // Mean energy of the newest `count` sub-blocks; sub-blocks before the
    // first count as silence, as the meter's zeroed buffers do.
    double meanOfLast(std::size_t count) const {
        double sum = 0.0;
        for (std::size_t i = 0; i < count && i < subBlocks_; ++i) {
            sum += recent_[(subBlocks_ - 1 - i) % shorttermSubBlocks];
        }
        return sum / static_cast<double>(count);
    }

    void subBlockDone() {
        if (bySubBlocks_) {
            recent_[subBlocks_ % shorttermSubBlocks] = energyOf(meter_.loudnessWindow(100));
        }
        ++subBlocks_;
        if (subBlocks_ >= momentarySubBlocks) {
            blockStep();
        }
    }

    void blockStep() {
        const double momentary =
            bySubBlocks_ ? energyToLoudness(meanOfLast(momentarySubBlocks)) : meter_.loudnessMomentary();
        const double shortterm =
            bySubBlocks_ ? energyToLoudness(meanOfLast(shorttermSubBlocks)) : meter_.loudnessShortterm();
        Loudness& l = result_.loudness;
        l.maxMomentary = std::max(l.maxMomentary, momentary);
        l.maxShortterm = std::max(l.maxShortterm, shortterm);
        // The meter stores a short-term block only once 30 sub-blocks are in.
        if (subBlocks_ >= shorttermSubBlocks && shortterm > minusInfinity) {
            result_.shorttermEnergies.push_back(energyOf(shortterm));
        }
        if (settings_.keepCurve) {
            result_.curve.seconds.push_back(static_cast<double>(framesFed_) / rate_);
            result_.curve.momentary.push_back(momentary);
            result_.curve.shortterm.push_back(shortterm);
        }
    }

    detail::Meter& meter_;
    const MeasureSettings& settings_;
    FileResult& result_;
    int channels_;
    double rate_;
    std::uint64_t samplesIn100ms_;
    std::uint64_t framesToNextRead_;
    bool bySubBlocks_;
    std::uint64_t framesFed_ = 0;
    std::uint64_t subBlocks_ = 0;
    std::array<double, shorttermSubBlocks> recent_{};
};

// Decodes on a thread of its own while the caller feeds the meter.
void decodeAndFeed(AudioReader& reader, SteppedFeeder& feeder, Progress& progress, std::size_t index) {
    BlockQueue<SampleBlock> decoded(queuedBlocks);
    BlockQueue<SampleBlock> spare(queuedBlocks + 2);
    std::exception_ptr readError;
    std::thread decoder([&] {
        try {
            for (;;) {
                SampleBlock block = spare.tryPop().value_or(SampleBlock{});
                if (reader.read(block, framesPerRead) == 0 || !decoded.push(std::move(block))) {
                    break;
                }
            }
        } catch (...) {
            readError = std::current_exception();
        }
        decoded.close();
    });
    try {
        while (auto block = decoded.pop()) {
            feeder.feed(*block);
            progress.advance(index, block->frames);
            spare.push(std::move(*block));
        }
    } catch (...) {
        decoded.close();
        decoder.join();
        throw;
    }
    decoder.join();
    if (readError) {
        std::rethrow_exception(readError);
    }
}

void measure(FileResult& result, std::size_t index, const MeasureSettings& settings, Progress& progress) {
    AudioReader reader(result.path);
    result.channels = reader.channels();
    result.sampleRate = reader.sampleRate();
    result.container = reader.container();
    result.encoding = reader.encoding();

    auto meter = std::make_unique<detail::Meter>(reader.channels(), reader.sampleRate(),
                                                  settings.truePeak ? scanMode : scanModeWithoutTruePeak);
    const auto& roles = reader.roles();
    for (std::size_t c = 0; c < roles.size(); ++c) {
        meter->setChannel(static_cast<std::uint32_t>(c), roles[c]);
    }

    Loudness& l = result.loudness;
    l.maxMomentary = minusInfinity;
    l.maxShortterm = minusInfinity;
    SteppedFeeder feeder(*meter, settings, result);
    progress.begin(index, reader.frames());
    decodeAndFeed(reader, feeder, progress, index);
    result.frames = feeder.framesFed();
    if (result.frames == 0) {
        throw ScanError("no audio frames");
    }

    l.seconds = static_cast<double>(result.frames) / static_cast<double>(result.sampleRate);
    l.integrated = meter->loudnessGlobal();
    l.range = meter->loudnessRange();
    const RangeBounds bounds = rangeBounds(result.shorttermEnergies);
    l.rangeLow = bounds.low;
    l.rangeHigh = bounds.high;
    l.samplePeak = decibels(meter->samplePeak());
    constexpr double notMeasured = std::numeric_limits<double>::quiet_NaN();
    l.truePeak = settings.truePeak ? decibels(meter->truePeak()) : notMeasured;
    const auto& labels = reader.labels();
    for (unsigned c = 0; c < static_cast<unsigned>(result.channels); ++c) {
        result.channelPeaks.push_back(
            {labels[c], meter->samplePeak(c), settings.truePeak ? meter->truePeak(c) : notMeasured});
    }
    // The album needs only the stored blocks: drop the per-channel rings.
    meter->changeParameters(1, 1000);
    result.meter = std::move(meter);
}

}  // namespace

FileResult measureFile(const std::string& path, std::size_t index, const MeasureSettings& settings,
                       Progress& progress) {
    FileResult result;
    result.path = path;
    try {
        measure(result, index, settings, progress);
    } catch (const std::bad_alloc&) {
        result.error = "out of memory";
    } catch (const std::exception& e) {
        result.error = e.what();
    }
    if (!result.ok()) {
        result.meter.reset();
        result.curve = {};
        result.shorttermEnergies.clear();
    }
    progress.end(index);
    return result;
}

}  // namespace phonalis::scan

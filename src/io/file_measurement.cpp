#include "phonalis/file_measurement.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <exception>
#include <string>
#include <thread>
#include <utility>

#include "block_queue.hpp"

#include "phonalis/channel_layout.hpp"
#include "phonalis/k_filter.hpp"
#include "phonalis/sample_check.hpp"

namespace phonalis {

namespace {

constexpr std::uint64_t framesPerRead = 16384;
// Blocks decoded ahead of the measurement, at most (decodeAhead).
constexpr std::size_t queuedBlocks = 4;

// Searched only when the filter states show a bad sample, or when a float
// file has a channel that is not measured (integer samples are always finite).
void requireFinite(const ProgrammeMeter& programme, const SampleBlock& block, std::uint64_t first,
                   bool searchEveryBlock) {
    if (!searchEveryBlock && programme.meter().filterStatesFinite()) {
        return;
    }
    const int channels = programme.channels();
    const std::uint64_t bad = firstNonFiniteFrame(block.frameData(0, channels), block.frames, channels);
    if (bad == block.frames) {
        return;
    }
    const std::uint64_t frame = first + bad;
    char text[96];
    std::snprintf(text, sizeof(text), "NaN or infinite sample at %.3f s (frame %llu)",
                  static_cast<double>(frame) / static_cast<double>(programme.sampleRate()),
                  static_cast<unsigned long long>(frame));
    throw NonFiniteSampleError(text);
}

// Hands every block of the file to `consume`, in order: read on this thread,
// or, with decodeAhead, on a thread of its own a few blocks ahead, its blocks
// recycled. An exception from either side ends both and reaches the caller.
template <typename Consume>
void forEachBlock(AudioReader& reader, bool decodeAhead, Consume consume) {
    if (!decodeAhead) {
        SampleBlock block;
        while (reader.read(block, framesPerRead) > 0) {
            consume(block);
        }
        return;
    }
    detail::BlockQueue<SampleBlock> decoded(queuedBlocks);
    detail::BlockQueue<SampleBlock> spare(queuedBlocks + 2);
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
            consume(*block);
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

}  // namespace

FileMeasurement measureAudioFile(const std::string& path, ProgrammeOptions options, const std::atomic<bool>* stop) {
    FileMeasurementHooks hooks;
    hooks.stop = stop;
    return measureAudioFile(path, std::move(options), hooks);
}

FileMeasurement measureAudioFile(const std::string& path, ProgrammeOptions options,
                                 const FileMeasurementHooks& hooks) {
    ReaderOptions readerOptions = hooks.reader;
    if (readerOptions.stop == nullptr) {
        readerOptions.stop = hooks.stop;
    }
    AudioReader reader(path, readerOptions);
    requireStableKWeighting(reader.sampleRate());
    if (hooks.opened) {
        hooks.opened(reader);
    }
    if (options.roles.empty()) {
        options.roles = reader.roles();
    } else if (options.roles.size() != static_cast<std::size_t>(reader.channels())) {
        throw std::invalid_argument("the layout gives " + std::to_string(options.roles.size()) +
                                    " channels, the file has " + std::to_string(reader.channels()));
    }
    const bool floats = reader.width() == AudioReader::Width::Float32 || reader.width() == AudioReader::Width::Float64;
    // A channel left out never reaches a filter, so a NaN in it would not show
    // in the filter states.
    const bool searchEveryBlock = floats && leavesChannelOut(options.roles, reader.channels());

    ProgrammeMeter programme = hooks.recycler != nullptr
                                   ? ProgrammeMeter(reader.channels(), reader.sampleRate(), std::move(options),
                                                    *hooks.recycler)
                                   : ProgrammeMeter(reader.channels(), reader.sampleRate(), std::move(options));
    std::uint64_t first = 0;
    try {
        forEachBlock(reader, hooks.decodeAhead, [&](const SampleBlock& block) {
            if (hooks.stop != nullptr && hooks.stop->load(std::memory_order_relaxed)) {
                throw MeasurementStopped();
            }
            programme.addFrames(block.frameData(0, programme.channels()), block.frames);
            requireFinite(programme, block, first, searchEveryBlock);
            first += block.frames;
            if (hooks.measured) {
                hooks.measured(block.frames);
            }
            if (hooks.decoded) {
                hooks.decoded(block);
            }
        });
    } catch (const AudioFileError& e) {
        // A file cut while it was read may fail to decode at the cut: the cut is the reason.
        if (dynamic_cast<const TruncatedAudioError*>(&e) == nullptr) {
            if (const std::string cut = reader.shortRead(first); !cut.empty()) {
                throw TruncatedAudioError(cut);
            }
        }
        throw;
    }
    if (const std::string cut = reader.shortRead(first); !cut.empty()) {
        throw TruncatedAudioError(cut);
    }
    if (first == 0) {
        throw AudioFileError(ENODATA, "no audio frames");
    }
    ProgrammeResult result = hooks.recycler != nullptr ? programme.finish(*hooks.recycler) : programme.finish();
    return {reader.container(), reader.encoding(), reader.labels(), std::move(result), std::move(programme),
            reader.layout(),    reader.reader(),    reader.tracks()};
}

bool decodeAheadPays(unsigned jobs) {
    return 2 * static_cast<unsigned long long>(jobs) <= std::thread::hardware_concurrency();
}

}  // namespace phonalis

#pragma once

// One audio file measured as a programme: read through AudioReader in blocks
// and fed to a ProgrammeMeter, so that every front end gives the same figures
// for the same file.

#include <atomic>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "phonalis/audio_reader.hpp"
#include "phonalis/channel_layout.hpp"
#include "phonalis/export.hpp"
#include "phonalis/programme.hpp"

namespace phonalis {

// A file whose samples include NaN or infinity: the message names the first
// affected time, "NaN or infinite sample at 12.345 s (frame 592560)".
class PHONALIS_API NonFiniteSampleError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct PHONALIS_API FileMeasurement {
    std::string container;            // as the reader names them ("WAV", "FLAC", ...)
    std::string encoding;
    std::vector<std::string> labels;  // one short name per channel ("L", "R", "C", "LFE", ...)
    ProgrammeResult result;           // the file's figures
    // Finished. What an album of several files needs of it is `result` and
    // MeterState::fromProgramme(programme) (ProgrammeMeter::combined): a
    // batch keeps those and lets the meter go.
    ProgrammeMeter programme;
    // The file's own channel layout (AudioReader::layout), which gave the
    // roles unless options.roles did; `labels` are its short names.
    ChannelLayout layout;
    // The library that read the file (Libsndfile or GStreamer) and the
    // tracks read, numbered from 1 ({1} for libsndfile).
    ReaderChoice reader = ReaderChoice::Libsndfile;
    std::vector<int> tracks{1};
};

// Measures the file at `path` ("-": standard input) in blocks of a fixed size,
// so that memory stays flat however long the file is. The channel roles are
// options.roles when given, else those of the file's layout by its container
// (AudioReader). Throws AudioFileError for a file that cannot be read or holds no
// frames, TruncatedAudioError (an AudioFileError) for one that held fewer
// frames than its header promised or changed size while it was read,
// std::invalid_argument for a sample rate at which the K-weighting filter is
// unstable or roles that do not fit the file's channel count,
// NonFiniteSampleError, and MeasurementStopped (audio_reader.hpp) once *stop
// is true: checked between blocks, and by the reader while it waits for a
// stream.
PHONALIS_API FileMeasurement measureAudioFile(const std::string& path, ProgrammeOptions options = {},
                                              const std::atomic<bool>* stop = nullptr);

// What a caller may follow and steer of one measurement besides its options.
struct PHONALIS_API FileMeasurementHooks {
    // Checked between blocks and by the reader while it waits for a stream:
    // once true, MeasurementStopped is thrown.
    const std::atomic<bool>* stop = nullptr;
    // Called once the file is open, before any frame is read (for instance to
    // show its length or to refuse it by throwing).
    std::function<void(const AudioReader&)> opened;
    // Called after every block that was measured, with its number of frames.
    std::function<void(std::uint64_t frames)> measured;
    // Called with every block once it was measured, in order (for instance
    // to keep the decoded samples); the block is reused after the call.
    std::function<void(const SampleBlock& block)> decoded;
    // Decode on a thread of its own, a few blocks ahead of the measurement,
    // so that decoding and measuring overlap. The figures are the same.
    bool decodeAhead = false;
    // The reader and tracks (libsndfile alone by default; the front ends
    // take ReaderChoice::Auto).
    ReaderOptions reader{ReaderChoice::Libsndfile, {}};
    // When given, the programme takes the memory a finished measurement
    // handed on where it fits, and hands its own on once finished
    // (ProgrammeRecycler): a thread measuring file after file of one layout
    // and rate allocates it once. The figures are the same.
    ProgrammeRecycler* recycler = nullptr;
};

// As above, with the hooks' stop flag, callbacks and decoding thread.
PHONALIS_API FileMeasurement measureAudioFile(const std::string& path, ProgrammeOptions options,
                                              const FileMeasurementHooks& hooks);

// Whether decoding ahead (FileMeasurementHooks::decodeAhead) pays when `jobs`
// files are measured at once on this machine: where every job's decoding
// thread finds a core of its own (twice the jobs at most the hardware
// threads). Elsewhere the decoding threads only take turns with the
// measurements and add the handing of every block from one core to another.
PHONALIS_API bool decodeAheadPays(unsigned jobs);

}  // namespace phonalis

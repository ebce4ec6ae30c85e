#pragma once

#include <sndfile.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include <phonalis/phonalis.hpp>

namespace phonalis::scan {

// A file that cannot be measured; the message is the reason, without the name.
class ScanError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Interleaved frames of one read, kept in the sample width of the file.
struct SampleBlock {
    std::variant<std::vector<short>, std::vector<int>, std::vector<float>, std::vector<double>> samples;
    std::uint64_t frames = 0;

    // The samples from frame `first` on, as the meter takes them.
    FrameData frameData(std::uint64_t first, int channels) const;
};

// Reads an audio file through libsndfile in blocks of interleaved frames, in
// the width closest to the file's own encoding: 8- and 16-bit formats as 16-bit
// integers, 24- and 32-bit PCM as 32-bit integers, double as double and
// everything else (float, lossy codecs) as float, so that nothing is converted
// further than the file requires. The channel roles follow the file's channel
// map when it has one; `roles()` is empty otherwise.
class AudioReader {
public:
    enum class Width { Int16, Int32, Float32, Float64 };

    explicit AudioReader(const std::string& path);
    ~AudioReader();
    AudioReader(const AudioReader&) = delete;
    AudioReader& operator=(const AudioReader&) = delete;

    int channels() const noexcept { return info_.channels; }
    long sampleRate() const noexcept { return info_.samplerate; }
    std::uint64_t frames() const noexcept { return static_cast<std::uint64_t>(info_.frames); }
    Width width() const noexcept { return width_; }
    const std::string& container() const noexcept { return container_; }
    const std::string& encoding() const noexcept { return encoding_; }
    const std::vector<Channel>& roles() const noexcept { return roles_; }
    // One short name per channel ("L", "R", "C", "LFE", "Ls", ...).
    const std::vector<std::string>& labels() const noexcept { return labels_; }

    // Fills `block` with up to `maxFrames` frames; returns the count, 0 at the end.
    std::uint64_t read(SampleBlock& block, std::uint64_t maxFrames);

private:
    void readChannelMap();

    SNDFILE* file_ = nullptr;
    SF_INFO info_{};
    Width width_ = Width::Float32;
    std::string container_;
    std::string encoding_;
    std::vector<Channel> roles_;
    std::vector<std::string> labels_;
};

}  // namespace phonalis::scan

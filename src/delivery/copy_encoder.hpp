#pragma once

// The samples of a normalised copy encoded by libsndfile into a file
// descriptor: gained blocks of the input's own width, or the limiter's
// output in double. Integer formats are rounded to the nearest value the
// file holds (ties to even; 8- and 24-bit on their own steps), so that
// libsndfile's own narrowing by shifting is exact.

#include <sndfile.h>

#include <cstdint>
#include <string>
#include <vector>

#include "phonalis/audio_reader.hpp"

namespace phonalis::detail {

class CopyEncoder {
public:
    // Empties the file `fd` and opens it for writing in libsndfile format
    // `format` with the channel map `map` (none when empty). Throws
    // std::runtime_error when libsndfile cannot write that format or map.
    CopyEncoder(int fd, int format, long sampleRate, int channels, const std::vector<int>& map);
    ~CopyEncoder();
    CopyEncoder(const CopyEncoder&) = delete;
    CopyEncoder& operator=(const CopyEncoder&) = delete;

    // A block of the input times the gain, in the block's own width (or,
    // with `asInt32`, through 32-bit integers: a 24-bit copy of float
    // samples).
    void writeGained(const SampleBlock& block, double gainDb, bool asInt32);
    // `frames` interleaved frames of full scale 1.0, written in `width` (the
    // variant index of SampleBlock::samples: 16-bit, 32-bit, float, double).
    void writeFrames(const double* samples, std::uint64_t frames, std::size_t width);

    // Finishes the file. Returns the number of integer samples that did not
    // fit (none at a ceiling below full scale: the true peak bounds every
    // sample); throws std::runtime_error when writing or closing failed.
    std::uint64_t close();

private:
    void written(sf_count_t frames, sf_count_t done);

    SNDFILE* out_ = nullptr;
    int channels_;
    long rate_;
    double quantum_;
    std::uint64_t clipped_ = 0;
    bool failed_ = false;
    std::vector<double> gained_;
    std::vector<float> floats_;
    std::vector<short> shorts_;
    std::vector<int> ints_;
};

}  // namespace phonalis::detail

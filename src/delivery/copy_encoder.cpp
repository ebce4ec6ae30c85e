/*
 * Scales samples of full scale 1.0 to the width libsndfile takes, rounds and clips them for
 * integer formats, and writes them through a descriptor the caller owns. The first short write
 * sets failed_, after which the write methods do nothing and close() reports the error. A caller
 * must therefore end with close(), which also gives the clip count; the destructor only releases
 * the handle and drops both. The vectors are members so that their memory is reused from block to
 * block.
 */
#include "delivery/copy_encoder.hpp"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "phonalis/normalisation.hpp"

namespace phonalis::detail {

namespace {

// The step, in units of the width libsndfile hands out (16-bit for 8-bit
// formats, 32-bit for 24-bit ones), between two values the file can hold.
double quantumOf(int format) {
    switch (format & SF_FORMAT_SUBMASK) {
        case SF_FORMAT_PCM_S8:
        case SF_FORMAT_PCM_U8:
        case SF_FORMAT_PCM_24: return 256.0;
        default: return 1.0;
    }
}

// The samples rounded to the nearest value the file holds (ties to even);
// counts those that would not fit.
template <typename Int>
std::uint64_t toIntegers(const double* samples, std::size_t n, double fullScale, double quantum,
                         std::vector<Int>& out) {
    // Full scale itself does not fit on the positive side: the top is 32767 for 16-bit samples and
    // 2147483648 - 256 = 2147483392 for 24-bit ones, while -1.0 fits exactly.
    const double highest = fullScale - quantum;
    const double lowest = -fullScale;
    std::uint64_t clipped = 0;
    out.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Rounding happens in file steps, then the value is scaled back to the handed-out width.
        // For 24-bit, 0.5 becomes 0.5 * 8388608 = 4194304 steps, times 256 = 1073741824. A sample
        // of 1.0 lands one step above highest and is counted as clipped. The ties go to even under
        // the default rounding mode.
        double v = std::nearbyint(samples[i] * (fullScale / quantum)) * quantum;
        if (v > highest || v < lowest) {
            ++clipped;
            v = v > highest ? highest : lowest;
        }
        out[i] = static_cast<Int>(v);
    }
    return clipped;
}

constexpr double fullScale16 = 32768.0;
constexpr double fullScale32 = 2147483648.0;

}  // namespace

CopyEncoder::CopyEncoder(int fd, int format, long sampleRate, int channels, const std::vector<int>& map)
    : channels_(channels), rate_(sampleRate), quantum_(quantumOf(format)) {
    // ftruncate leaves the file offset where it was, so without the seek a descriptor already
    // written to would start the new file further in.
    if (ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0) {
        throw std::runtime_error(std::strerror(errno));
    }
    SF_INFO info{};
    info.samplerate = static_cast<int>(sampleRate);
    info.channels = channels;
    info.format = format;
    // SF_FALSE leaves the descriptor open when libsndfile closes its handle, so the caller can
    // still flush, read or rename the file.
    out_ = sf_open_fd(fd, SFM_WRITE, &info, SF_FALSE);
    if (out_ == nullptr) {
        throw std::runtime_error(std::string("libsndfile cannot write this format: ") + sf_strerror(nullptr));
    }
    if (!map.empty() && sf_command(out_, SFC_SET_CHANNEL_MAP_INFO, const_cast<int*>(map.data()),
                                   static_cast<int>(map.size() * sizeof(int))) != SF_TRUE) {
        // The destructor does not run when the constructor throws, so the handle has to be closed
        // here.
        sf_close(out_);
        out_ = nullptr;
        throw std::runtime_error("the copy cannot keep the input's channel layout: libsndfile writes none to "
                                 "this format");
    }
}

CopyEncoder::~CopyEncoder() {
    if (out_ != nullptr) {
        sf_close(out_);
    }
}

// A plain assignment is enough because both write methods return early once failed_ is set;
// without that, a later full write would clear an earlier failure.
void CopyEncoder::written(sf_count_t frames, sf_count_t done) { failed_ = done != frames; }

void CopyEncoder::writeGained(const SampleBlock& block, double gainDb, bool asInt32) {
    if (failed_) {
        return;
    }
    const std::size_t n = static_cast<std::size_t>(block.frames) * static_cast<std::size_t>(channels_);
    const FrameData data = block.frameData(0, channels_);
    const auto frames = static_cast<sf_count_t>(block.frames);
    const ChannelCount channels(channels_);
    const SampleRate rate(rate_);
    // asInt32 sends a block of any type through the 32-bit branch. The index otherwise follows the
    // order of the variant's types.
    switch (asInt32 ? 1 : block.samples.index()) {
        case 0:  // 16-bit
            gained_.resize(n);
            applyGain(data, block.frames, channels, rate, gainDb, std::nullopt, gained_.data());
            clipped_ += toIntegers(gained_.data(), n, fullScale16, quantum_, shorts_);
            written(frames, sf_writef_short(out_, shorts_.data(), frames));
            break;
        case 1:  // 24- and 32-bit
            gained_.resize(n);
            applyGain(data, block.frames, channels, rate, gainDb, std::nullopt, gained_.data());
            clipped_ += toIntegers(gained_.data(), n, fullScale32, quantum_, ints_);
            written(frames, sf_writef_int(out_, ints_.data(), frames));
            break;
        case 2:
            // The float and double branches neither round to a step nor clip, so values beyond 1.0
            // are passed on and clipped_ does not change.
            floats_.resize(n);
            applyGain(data, block.frames, channels, rate, gainDb, std::nullopt, floats_.data());
            written(frames, sf_writef_float(out_, floats_.data(), frames));
            break;
        default:
            gained_.resize(n);
            applyGain(data, block.frames, channels, rate, gainDb, std::nullopt, gained_.data());
            written(frames, sf_writef_double(out_, gained_.data(), frames));
            break;
    }
}

void CopyEncoder::writeFrames(const double* samples, std::uint64_t frameCount, std::size_t width) {
    if (failed_) {
        return;
    }
    const std::size_t n = static_cast<std::size_t>(frameCount) * static_cast<std::size_t>(channels_);
    const auto frames = static_cast<sf_count_t>(frameCount);
    // The same four widths as in writeGained(), for samples that already have their gain. Doubles
    // go to libsndfile straight from the caller's buffer.
    switch (width) {
        case 0:
            clipped_ += toIntegers(samples, n, fullScale16, quantum_, shorts_);
            written(frames, sf_writef_short(out_, shorts_.data(), frames));
            break;
        case 1:
            clipped_ += toIntegers(samples, n, fullScale32, quantum_, ints_);
            written(frames, sf_writef_int(out_, ints_.data(), frames));
            break;
        case 2:
            floats_.resize(n);
            for (std::size_t i = 0; i < n; ++i) {
                floats_[i] = static_cast<float>(samples[i]);
            }
            written(frames, sf_writef_float(out_, floats_.data(), frames));
            break;
        default: written(frames, sf_writef_double(out_, samples, frames)); break;
    }
}

std::uint64_t CopyEncoder::close() {
    // The message belongs to the handle, so it has to be fetched before sf_close() frees it.
    const std::string error = failed_ ? std::string(sf_strerror(out_)) : std::string();
    SNDFILE* out = out_;
    // Cleared before closing, so that the destructor does not close the handle a second time when
    // one of the throws below is taken.
    out_ = nullptr;
    // An earlier write failure takes precedence over a failed close, since it is the cause the
    // caller needs to see.
    if (sf_close(out) != 0 && !failed_) {
        throw std::runtime_error("closing the copy failed");
    }
    if (failed_) {
        throw std::runtime_error("writing failed: " + error);
    }
    return clipped_;
}

}  // namespace phonalis::detail

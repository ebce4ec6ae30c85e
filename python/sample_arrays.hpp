#pragma once

// NumPy arrays as frames for the meter. The four sample types the meter reads
// natively (float32, float64, int16, int32 in the machine's byte order) are
// borrowed in place: a C-ordered array as interleaved frames, a Fortran-ordered
// two-dimensional array as planar channels. Any other float array, a strided or
// misaligned view and a list are converted once. Integer types other than
// int16/int32 and booleans hold no audio samples as they stand and are refused.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <array>
#include <cstdint>

#include "phonalis/types.hpp"

namespace phonalis::python {

enum class SampleType { Float32, Float64, Int16, Int32 };

// The sample type an array of this dtype is measured as, converting if need
// be. Throws pybind11::type_error for integers other than int16/int32,
// booleans, complex numbers and non-numeric dtypes.
SampleType sampleTypeFor(const pybind11::dtype& dtype, const char* argument);

// The TypeError for an integer or boolean dtype that is not int16 or int32.
[[noreturn]] void throwIntegerDtype(const pybind11::dtype& dtype, const char* argument);

// True for integer and boolean dtypes (kinds 'b', 'i' and 'u').
bool isIntegerDtype(const pybind11::dtype& dtype);

// Samples of one (frames,) or (frames, channels) array, borrowed for one
// ingestion call: holds a reference to the array (the original or its one
// converted copy) and the pointers the meter reads. Neither copyable nor
// movable, since the planar FrameData points into the object itself.
class BorrowedFrames {
public:
    BorrowedFrames(pybind11::handle samples, const char* argument);
    BorrowedFrames(const BorrowedFrames&) = delete;
    BorrowedFrames& operator=(const BorrowedFrames&) = delete;

    const FrameData& data() const noexcept { return data_; }
    std::uint64_t frames() const noexcept { return frames_; }
    int channels() const noexcept { return channels_; }
    bool planar() const noexcept { return data_.index() % 2 == 1; }
    bool converted() const noexcept { return converted_; }
    const pybind11::array& array() const noexcept { return array_; }

private:
    template <typename T>
    void point(std::array<const T*, maxChannelCount>& planes, bool planar);

    pybind11::array array_;
    std::uint64_t frames_ = 0;
    int channels_ = 1;
    bool converted_ = false;
    // One pointer per channel for the planar layouts, of the borrowed type.
    struct Planes {
        std::array<const float*, maxChannelCount> f32;
        std::array<const double*, maxChannelCount> f64;
        std::array<const short*, maxChannelCount> i16;
        std::array<const int*, maxChannelCount> i32;
    } planes_;
    FrameData data_;
};

}  // namespace phonalis::python

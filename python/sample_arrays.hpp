#pragma once

// NumPy arrays as frames for the meter: every sample argument of the module
// is read here. The four sample types the meter reads natively (float32,
// float64, int16, int32 in the machine's byte order) are borrowed in place: a
// C-ordered array as interleaved frames, a Fortran-ordered two-dimensional
// array as planar channels. Any other float array, a strided or misaligned
// view and a list are converted once. Integer types other than int16/int32
// and booleans hold no audio samples as they stand and are refused.
// integrated_loudness reads its samples as InterleavedSamples instead: int16
// and int32 PCM as for the others, everything else converted to float32.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <array>
#include <cstdint>
#include <optional>
#include <utility>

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

// C-ordered float32, any array-like converted (pybind11's C-contiguous (1)
// and force-cast (16) flags).
using Float32Array = pybind11::array_t<float, pybind11::array::c_style | pybind11::array::forcecast>;
static_assert(pybind11::array::c_style + pybind11::array::forcecast == 17);

// Samples as one C-ordered array read as interleaved frames.
struct InterleavedSamples {
    pybind11::array array;
    SampleType type = SampleType::Float32;

    // The frames at `pointer` (the array's data, as its buffer gives it).
    FrameData frames(const void* pointer) const;
};

// int16 and int32 arrays as they are when C-ordered in the machine's byte
// order, else copied once into such an array (the float32 conversion would
// cast their codes as they are); other integer and boolean arrays refused
// (pybind11::type_error); anything else through Float32Array. std::nullopt
// where that conversion fails, or where `convert` is false and the argument
// is not float32 already (pybind11's first, non-converting pass).
std::optional<InterleavedSamples> interleavedSamples(pybind11::handle samples, bool convert);

}  // namespace phonalis::python

namespace pybind11::detail {

template <>
struct type_caster<phonalis::python::InterleavedSamples> {
    PYBIND11_TYPE_CASTER(phonalis::python::InterleavedSamples, make_caster<phonalis::python::Float32Array>::name);

    bool load(handle src, bool convert) {
        std::optional<phonalis::python::InterleavedSamples> samples =
            phonalis::python::interleavedSamples(src, convert);
        if (!samples) {
            return false;
        }
        value = std::move(*samples);
        return true;
    }
};

}  // namespace pybind11::detail

/*
 * Reads Python sample arguments into the pointers the meter takes, copying where the memory cannot
 * be read as it stands. BorrowedFrames settles the sample type from the dtype, checks the shape,
 * converts if the type or layout demands it, and points its FrameData at interleaved or planar
 * memory. InterleavedSamples is the narrower route: 16 and 32-bit PCM stays integer, and other
 * accepted input becomes float32. In both, the object holds the array that owns the samples, so it
 * must outlive the FrameData made from them.
 */
#include "sample_arrays.hpp"

#include <bit>
#include <optional>
#include <string>
#include <utility>

namespace py = pybind11;

namespace phonalis::python {

namespace {

using npy = py::detail::npy_api;

std::string dtypeName(const py::dtype& dtype) { return py::str(dtype).cast<std::string>(); }

// NumPy writes '=' for native order and '|' where order has no meaning, as for one-byte types. On
// a little-endian machine '<' passes too and '>' does not.
bool nativeByteOrder(const py::dtype& dtype) {
    const char order = dtype.byteorder();
    constexpr char native = std::endian::native == std::endian::little ? '<' : '>';
    return order == '=' || order == '|' || order == native;
}

template <typename T>
bool isExactly(const py::dtype& dtype) {
    // Compares kind and size instead of NumPy's type number, so that types with the same layout,
    // such as int and a four-byte long, both pass.
    return dtype.kind() == py::dtype::of<T>().kind() && dtype.itemsize() == static_cast<py::ssize_t>(sizeof(T)) &&
           nativeByteOrder(dtype);
}

// Tells whether the elements can be read in place as the given type. A float16 array is measured
// as Float32 but fails here, its items being 2 bytes and not 4, and so gets converted.
bool holdsExactly(const py::dtype& dtype, SampleType type) {
    switch (type) {
        case SampleType::Float32: return isExactly<float>(dtype);
        case SampleType::Float64: return isExactly<double>(dtype);
        case SampleType::Int16: return isExactly<short>(dtype);
        case SampleType::Int32: return isExactly<int>(dtype);
    }
    return false;
}

py::dtype dtypeOf(SampleType type) {
    switch (type) {
        case SampleType::Float32: return py::dtype::of<float>();
        case SampleType::Float64: return py::dtype::of<double>();
        case SampleType::Int16: return py::dtype::of<short>();
        case SampleType::Int32: return py::dtype::of<int>();
    }
    return py::dtype::of<double>();
}

std::string shapeText(const py::array& array) {
    std::string text = "(";
    for (py::ssize_t d = 0; d < array.ndim(); ++d) {
        // Follows Python's tuple notation: no dimensions give "()", one of 5 gives "(5,)" and two
        // give "(5, 2)".
        text += (d ? ", " : "") + std::to_string(array.shape(d));
    }
    return text + (array.ndim() == 1 ? ",)" : ")");
}

// int16 or int32 PCM, or std::nullopt for any other dtype.
std::optional<SampleType> pcmType(const py::dtype& dtype) {
    // Byte order is left out on purpose of this test: a byte-swapped int16 array is still Int16,
    // and the later conversion puts it into native order.
    if (dtype.kind() == 'i' && dtype.itemsize() == 2) {
        return SampleType::Int16;
    }
    if (dtype.kind() == 'i' && dtype.itemsize() == 4) {
        return SampleType::Int32;
    }
    return std::nullopt;
}

// Interleaved frames of a sample type at `pointer`.
FrameData interleavedFrames(SampleType type, const void* pointer) {
    switch (type) {
        case SampleType::Float32: return FrameData(static_cast<const float*>(pointer));
        case SampleType::Float64: return FrameData(static_cast<const double*>(pointer));
        case SampleType::Int16: return FrameData(static_cast<const short*>(pointer));
        case SampleType::Int32: return FrameData(static_cast<const int*>(pointer));
    }
    return FrameData(static_cast<const float*>(pointer));
}

// A PCM array of type T, C-ordered in the machine's byte order: the array
// itself when it is one, else its one copy.
template <typename T>
std::optional<InterleavedSamples> pcmSamples(py::handle samples, SampleType type) {
    // When the conversion fails, ensure() clears the Python error and returns an empty handle, so
    // std::nullopt leaves no exception pending.
    auto pcm = py::array_t<T, py::array::c_style | py::array::forcecast>::ensure(samples);
    if (!pcm) {
        return std::nullopt;
    }
    return InterleavedSamples{std::move(pcm), type};
}

}  // namespace

bool isIntegerDtype(const py::dtype& dtype) {
    const char kind = dtype.kind();
    return kind == 'b' || kind == 'i' || kind == 'u';
}

void throwIntegerDtype(const py::dtype& dtype, const char* argument) {
    throw py::type_error(std::string(argument) + " of dtype " + dtypeName(dtype) +
                         " are not audio samples as they stand: pass float or int16/int32 samples");
}

SampleType sampleTypeFor(const py::dtype& dtype, const char* argument) {
    if (dtype.kind() == 'f') {
        // float16 widens to float32 exactly; long double rounds to float64.
        return dtype.itemsize() <= 4 ? SampleType::Float32 : SampleType::Float64;
    }
    // Must come before the refusal below, because isIntegerDtype is true for int16 and int32 as
    // well.
    if (const std::optional<SampleType> pcm = pcmType(dtype)) {
        return *pcm;
    }
    if (isIntegerDtype(dtype)) {
        throwIntegerDtype(dtype, argument);
    }
    throw py::type_error(std::string(argument) + " must hold float or int16/int32 samples, got dtype " +
                         dtypeName(dtype));
}

// Checks dimensions, dtype and channel count before any copy is made, so a refused array costs no
// conversion. An array with no frames is accepted.
BorrowedFrames::BorrowedFrames(py::handle samples, const char* argument) {
    if (py::isinstance<py::array>(samples)) {
        array_ = py::reinterpret_borrow<py::array>(samples);
    } else {
        array_ = py::module_::import("numpy").attr("asarray")(samples);
        converted_ = true;
    }
    if (array_.ndim() != 1 && array_.ndim() != 2) {
        throw py::value_error(std::string(argument) + " must be a (frames,) or (frames, channels) array, got shape " +
                              shapeText(array_));
    }
    const SampleType type = sampleTypeFor(array_.dtype(), argument);
    // Also protects point(), which writes one pointer per channel into arrays of maxChannelCount
    // entries. A one-dimensional array is mono and needs no check.
    if (array_.ndim() == 2 && (array_.shape(1) < minChannelCount || array_.shape(1) > maxChannelCount)) {
        throw py::value_error(std::string(argument) + " must have " + std::to_string(minChannelCount) + " to " +
                              std::to_string(maxChannelCount) + " channels (columns), got " +
                              std::to_string(array_.shape(1)));
    }
    frames_ = static_cast<std::uint64_t>(array_.shape(0));
    channels_ = array_.ndim() == 1 ? 1 : static_cast<int>(array_.shape(1));

    const int flags = array_.flags();
    // The elements may be read through a typed pointer only if type, byte order and alignment all
    // fit; memory order is a separate question, settled next.
    const bool usable = holdsExactly(array_.dtype(), type) && (flags & npy::NPY_ARRAY_ALIGNED_);
    bool planar = false;
    if (!usable || !(flags & npy::NPY_ARRAY_C_CONTIGUOUS_)) {
        // Reached only when the array is not C-contiguous, so a single column, contiguous in both
        // orders, stays interleaved. A Fortran-ordered (1000, 2) array is planar, while a view of
        // every second row is neither and is copied.
        planar = usable && array_.ndim() == 2 && (flags & npy::NPY_ARRAY_F_CONTIGUOUS_);
        if (!planar) {
            using namespace py::literals;
            // The new array replaces the reference to the old one and is C-ordered, aligned and of
            // exactly the chosen type, so the switch below can read it as interleaved frames.
            array_ = py::module_::import("numpy").attr("array")(array_, "dtype"_a = dtypeOf(type), "order"_a = "C",
                                                                 "copy"_a = true);
            converted_ = true;
        }
    }
    switch (type) {
        case SampleType::Float32: point(planes_.f32, planar); break;
        case SampleType::Float64: point(planes_.f64, planar); break;
        case SampleType::Int16: point(planes_.i16, planar); break;
        case SampleType::Int32: point(planes_.i32, planar); break;
    }
}

// Relies on the constructor having made the elements exactly T. For planar data, data_ refers to
// the pointer table inside this object, which is why the table is a member and not a local.
template <typename T>
void BorrowedFrames::point(std::array<const T*, maxChannelCount>& planes, bool planar) {
    const T* base = static_cast<const T*>(array_.data());
    if (!planar) {
        data_ = FrameData(base);
        return;
    }
    // Strides are in bytes. For a Fortran-ordered float32 array of shape (1000, 2), strides(1) is
    // 4000, which divided by 4 gives 1000 elements, so channel 1 starts at base + 1000.
    const py::ssize_t stride = array_.strides(1) / static_cast<py::ssize_t>(sizeof(T));
    for (int c = 0; c < channels_; ++c) {
        planes[static_cast<std::size_t>(c)] = base + c * stride;
    }
    data_ = FrameData(static_cast<const T* const*>(planes.data()));
}

FrameData InterleavedSamples::frames(const void* pointer) const { return interleavedFrames(type, pointer); }

std::optional<InterleavedSamples> interleavedSamples(py::handle samples, bool convert) {
    if (py::isinstance<py::array>(samples)) {
        const py::dtype dtype = py::reinterpret_borrow<py::array>(samples).dtype();
        // Settled without regard to convert, so PCM is accepted in the first pass even if it has
        // to be copied, and a uint8 array throws instead of reporting a failed match. A list has
        // no dtype and skips this: its Python integers are converted to float32 below.
        if (isIntegerDtype(dtype)) {
            const std::optional<SampleType> pcm = pcmType(dtype);
            if (!pcm) {
                throwIntegerDtype(dtype, "samples");
            }
            return *pcm == SampleType::Int16 ? pcmSamples<short>(samples, *pcm) : pcmSamples<int>(samples, *pcm);
        }
    }
    if (!convert && !Float32Array::check_(samples)) {
        return std::nullopt;
    }
    Float32Array converted = Float32Array::ensure(samples);
    if (!converted) {
        return std::nullopt;
    }
    return InterleavedSamples{std::move(converted), SampleType::Float32};
}

}  // namespace phonalis::python

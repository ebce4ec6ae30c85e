// The Python module `phonalis`: one function that measures the integrated
// loudness of a whole recording held in a NumPy array. It converts, checks and
// calls the meter; no signal processing happens here.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <variant>

#include "phonalis/meter.hpp"
#include "phonalis/types.hpp"

namespace py = pybind11;

namespace {

constexpr const char* moduleDoc =
    "Python bindings for libphonalis, for calculating integrated loudness in LUFS (ITU BS.1770 / EBU R 128).";

constexpr const char* integratedLoudnessDoc =
    "\n"
    "Compute EBU\u2011R128 integrated loudness (LUFS).\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "samples: numpy.ndarray float32\n"
    "    Mono 1D array (n_samples) or\n"
    "    interleaved 2D array (n_samples, n_channels).\n"
    "sample_rate: int\n"
    "    Sample rate in hertz.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "float\n"
    "    Integrated loudness in LUFS.\n"
    "\n"
    "Raises\n"
    "------\n"
    "ValueError\n"
    "    If the audio is too short (<400 ms), has too many channels (>64), or the sample_rate is outside the "
    "supported range (16-2822400 Hz).\n";

// C-contiguous (1) and force-cast (16): any array-like becomes C-ordered float32.
using FloatArray = py::array_t<float, py::array::c_style | py::array::forcecast>;
static_assert(py::array::c_style + py::array::forcecast == 17);

// Integration into a histogram, nothing else: Mode::Global | Mode::Histogram.
constexpr phonalis::Mode integratedMode = phonalis::Mode::Global | phonalis::Mode::Histogram;
static_assert(static_cast<unsigned>(integratedMode) == 0x45);

constexpr double minimumSeconds = 0.4;

// A double as C printf "%f" writes it (six decimals).
std::string formatFixed(double value) {
    const int length = std::snprintf(nullptr, 0, "%f", value);
    std::string text(static_cast<std::size_t>(length), '\0');
    std::snprintf(text.data(), text.size() + 1, "%f", value);
    return text;
}

double integratedLoudness(const FloatArray& samples, int sampleRate) {
    const py::buffer_info info = samples.request();
    if (info.ndim != 1 && info.ndim != 2) {
        throw std::runtime_error("samples must be 1D (mono) or 2D (samples, channels)");
    }
    const py::ssize_t frames = info.shape[0];
    const py::ssize_t columns = info.ndim == 1 ? 1 : info.shape[1];

    const double seconds = static_cast<double>(frames) / static_cast<double>(sampleRate);
    if (seconds < minimumSeconds) {
        throw py::value_error("audio too short: need at least " + formatFixed(minimumSeconds * 1000.0) +
                              " ms, got " + formatFixed(seconds * 1000.0) + " ms");
    }

    const phonalis::SampleRate rate(static_cast<long>(sampleRate));
    // The whole dimension is checked before it is narrowed to int, so that a
    // count such as 2^32 + 2 is rejected rather than read as 2.
    const phonalis::BoundNaturalInteger<py::ssize_t, 1, 64> fullChannels(columns);
    const phonalis::ChannelCount channels(static_cast<int>(fullChannels.value()));

    phonalis::detail::Meter meter(channels, rate, integratedMode);
    meter.addFrames(phonalis::FrameData(std::in_place_index<0>, static_cast<const float*>(info.ptr)),
                    static_cast<std::uint64_t>(frames));
    return meter.loudnessGlobal();
}

}  // namespace

PYBIND11_MODULE(phonalis, m) {
    m.doc() = moduleDoc;
    m.def("integrated_loudness", &integratedLoudness, py::arg("samples"), py::arg("sample_rate"),
          integratedLoudnessDoc);
}
